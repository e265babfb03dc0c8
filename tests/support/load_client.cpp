#include "tests/support/load_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/text.h"

namespace velmora::test {
namespace {

using Clock = std::chrono::steady_clock;

int countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      ++n;
    }
  }
  ::closedir(d);
  return n;
}

// The parent and state of a process from /proc/PID/stat; false when it is gone.
// The command name may hold spaces and ")", so fields are read after its last
// ")".
bool readParent(pid_t pid, pid_t& parent, char& state) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  long ppid = 0;
  if (!(rest >> state >> ppid)) return false;
  parent = static_cast<pid_t>(ppid);
  return true;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long candidate = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    pid_t parent = 0;
    char state = 0;
    // A zombie runs nothing, but one that stays means nobody reaped it; count
    // it too.
    if (readParent(static_cast<pid_t>(candidate), parent, state) &&
        parent == pid) {
      out.push_back(static_cast<pid_t>(candidate));
    }
  }
  ::closedir(proc);
  std::sort(out.begin(), out.end());
  return out;
}

long residentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void ResetAndClose(int fd) {
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

std::string ExchangeUntilClose(uint16_t port, std::string_view bytes,
                               int timeout_ms, bool* closed) {
  if (closed != nullptr) *closed = false;
  std::string wire;
  int fd = ConnectLoopback(port);
  if (fd < 0) return wire;
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n =
        ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may refuse before the rest is sent
    sent += static_cast<size_t>(n);
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - Clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    wire.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return wire;
}

int CountReplies(std::string_view wire) {
  // "HTTP/1.x NNN " wherever it stands: a reply may follow a body that does
  // not end in a line feed.
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  int n = 0;
  for (size_t pos = wire.find("HTTP/1."); pos != std::string_view::npos;
       pos = wire.find("HTTP/1.", pos + 7)) {
    if (pos + 13 <= wire.size() && digit(wire[pos + 7]) &&
        wire[pos + 8] == ' ' && digit(wire[pos + 9]) && digit(wire[pos + 10]) &&
        digit(wire[pos + 11]) && wire[pos + 12] == ' ') {
      ++n;
    }
  }
  return n;
}

KeepAliveClient::KeepAliveClient(uint16_t port, int timeout_ms)
    : port_(port), timeout_ms_(timeout_ms) {
  fd_ = ConnectLoopback(port);
  if (fd_ < 0) error_ = std::string("connect: ") + std::strerror(errno);
}

KeepAliveClient::~KeepAliveClient() { Close(); }

void KeepAliveClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void KeepAliveClient::fail(std::string why) {
  if (error_.empty()) error_ = std::move(why);
  Close();
}

RawReply KeepAliveClient::Request(const std::string& method,
                                  const std::string& target,
                                  const std::string& body,
                                  const std::vector<std::string>& headers) {
  RawReply reply;
  if (fd_ < 0) return reply;
  std::string req = method + " " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\n";
  for (const std::string& h : headers) req += h + "\r\n";
  if (!body.empty() || method == "POST") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  size_t sent = 0;
  while (sent < req.size()) {
    ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail(std::string("send: ") + std::strerror(errno));
      return reply;
    }
    sent += static_cast<size_t>(n);
  }
  if (!readReply(reply)) reply = RawReply();
  return reply;
}

bool KeepAliveClient::readReply(RawReply& reply) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
  char buf[65536];
  // Reads more into buffered_; false (and the client broken) on close, error
  // or time-out.
  auto more = [&]() {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - Clock::now())
                      .count();
      if (left <= 0) {
        fail("time-out waiting for a reply");
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) continue;
      if (r < 0) {
        fail(std::string("poll: ") + std::strerror(errno));
        return false;
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fail(n == 0 ? "connection closed by the server"
                    : std::string("recv: ") + std::strerror(errno));
        return false;
      }
      buffered_.append(buf, static_cast<size_t>(n));
      return true;
    }
  };
  size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return false;
  }
  std::string head = buffered_.substr(0, end);
  buffered_.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  size_t sp = status_line.find(' ');
  if (status_line.rfind("HTTP/1.", 0) != 0 || sp == std::string::npos) {
    fail("bad status line: " + status_line);
    return false;
  }
  reply.status = std::atoi(status_line.c_str() + sp + 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next + 2;
  }
  auto length = reply.Header("Content-Length");
  if (!length) {
    fail("reply without Content-Length");
    return false;
  }
  size_t want = std::strtoul(length->c_str(), nullptr, 10);
  while (buffered_.size() < want) {
    if (!more()) return false;
  }
  reply.body = buffered_.substr(0, want);
  buffered_.erase(0, want);
  if (auto connection = reply.Header("Connection");
      connection && EqualFold(*connection, "close")) {
    // The reply is whole, but nothing more may follow on this connection.
    fail("the server closed the connection after a reply");
  }
  return true;
}

ProcessUsage ReadProcessUsage(pid_t pid) {
  ProcessUsage u;
  std::string base = "/proc/" + std::to_string(pid);
  u.fds = countEntries(base + "/fd");
  u.threads = countEntries(base + "/task");
  u.children = childrenOf(pid);
  u.rss_kb = residentKb(pid);
  return u;
}

std::string DescribeUsage(const ProcessUsage& u) {
  std::string children;
  for (pid_t c : u.children) {
    children += (children.empty() ? "" : " ") + std::to_string(c);
  }
  return "fds " + std::to_string(u.fds) + ", threads " +
         std::to_string(u.threads) + ", children [" + children + "], rss " +
         std::to_string(u.rss_kb) + " kB";
}

ProcessUsage SettledUsage(pid_t pid) {
  auto until = Clock::now() + std::chrono::seconds(5);
  ProcessUsage last = ReadProcessUsage(pid);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ProcessUsage now = ReadProcessUsage(pid);
    if ((now.fds == last.fds && now.threads == last.threads &&
         now.children == last.children) ||
        Clock::now() >= until) {
      return now;
    }
    last = now;
  }
}

bool UsageBack(const ProcessUsage& now, const ProcessUsage& baseline) {
  return now.fds >= 0 && now.fds <= baseline.fds && now.threads >= 0 &&
         now.threads <= baseline.threads && now.children.empty();
}

ProcessUsage WaitForUsageBack(pid_t pid, const ProcessUsage& baseline,
                              double seconds) {
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(seconds));
  for (;;) {
    ProcessUsage now = ReadProcessUsage(pid);
    if (UsageBack(now, baseline) || Clock::now() >= until) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> NamesWithPrefix(const std::string& dir,
                                         std::string_view prefix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.substr(0, prefix.size()) == prefix) out.emplace_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

void ErrorLog::Add(std::string what) {
  std::lock_guard<std::mutex> lock(mu_);
  ++count_;
  if (samples_.size() < 10) samples_.push_back(std::move(what));
}

int ErrorLog::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

std::string ErrorLog::Samples() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const std::string& s : samples_) out += s + "\n";
  return out;
}

void RunThreads(int threads, const std::function<void(int)>& work) {
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) pool.emplace_back(work, i);
  for (std::thread& t : pool) t.join();
}

}  // namespace velmora::test
