#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/text.h"
#include "tests/support/json_fields.h"

namespace velmora::test {
namespace {

// Parses what has arrived; true when a whole reply is there (or the peer
// closed).
bool ParseReply(const std::string& data, bool closed, RawReply& reply) {
  size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  reply = RawReply();
  size_t line_end = data.find("\r\n");
  std::string status_line = data.substr(0, line_end);
  size_t sp = status_line.find(' ');
  if (sp == std::string::npos) return false;
  reply.status = std::atoi(status_line.c_str() + sp + 1);
  size_t pos = line_end + 2;
  while (pos < end) {
    size_t next = data.find("\r\n", pos);
    std::string line = data.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next + 2;
  }
  std::string rest = data.substr(end + 4);
  if (auto len = reply.Header("Content-Length")) {
    size_t want = std::stoul(*len);
    if (rest.size() < want) return false;
    reply.body = rest.substr(0, want);
    return true;
  }
  reply.body = rest;
  return closed;
}

}  // namespace

std::optional<std::string> RawReply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

RawReply SendRaw(uint16_t port, const std::string& request, int timeout_ms) {
  RawReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n =
        ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string data;
  char buf[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ParseReply(data, true, reply);
      break;
    }
    data.append(buf, static_cast<size_t>(n));
    if (ParseReply(data, false, reply)) break;
  }
  ::close(fd);
  return reply;
}

std::string MakeRequest(const std::string& method, const std::string& target,
                        uint16_t port, const std::string& body,
                        const std::vector<std::string>& extra_headers) {
  std::string req = method + " " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const std::string& h : extra_headers) req += h + "\r\n";
  if (!body.empty() || method == "POST") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  return req;
}

RawReply Get(uint16_t port, const std::string& target,
             const std::vector<std::string>& extra_headers) {
  return SendRaw(port, MakeRequest("GET", target, port, "", extra_headers));
}

RawReply Post(uint16_t port, const std::string& target, const std::string& body,
              const std::vector<std::string>& extra_headers) {
  std::vector<std::string> headers = extra_headers;
  headers.push_back("Content-Type: application/json");
  return SendRaw(port, MakeRequest("POST", target, port, body, headers));
}

std::string SignInAsDemo(uint16_t port) {
  RawReply r =
      Post(port, "/api/local/login", R"({"nick":"demo","password":"demo123"})");
  EXPECT_EQ(r.status, 200) << r.body;
  return Text(MapAt(Json(r.body), "session"), "token");
}

}  // namespace velmora::test
