// Requests the server refuses on their header alone: a transfer coding it
// cannot decode, and a request the gate turns away. Neither gets its body
// read, and neither is invited to send one with "100 Continue".
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "net/http_message.h"
#include "net/http_server.h"
#include "tests/support/raw_socket.h"

namespace velmora {
namespace {

// Regression: "Transfer-Encoding: gzip, chunked" was read as chunked and the
// still gzip-coded bytes handed to the handler as the body.
TEST(TransferCodingTest, OnlyExactlyChunkedIsRead) {
  struct Case {
    std::vector<std::string> fields;  // Transfer-Encoding values, in order
    ParseOutcome outcome;
  };
  const Case cases[] = {
      {{"chunked"}, ParseOutcome::kDone},
      {{"Chunked"}, ParseOutcome::kDone},
      {{"  CHUNKED  "}, ParseOutcome::kDone},
      {{"gzip, chunked"}, ParseOutcome::kNotImplemented},
      {{"deflate,chunked"}, ParseOutcome::kNotImplemented},
      {{"identity, chunked"}, ParseOutcome::kNotImplemented},
      {{"x-private;q=1, chunked"}, ParseOutcome::kNotImplemented},
      {{"gzip", "chunked"}, ParseOutcome::kNotImplemented},
      {{"gzip"}, ParseOutcome::kMalformed},
      {{"chunked, gzip"}, ParseOutcome::kMalformed},
      {{"chunked", "gzip"}, ParseOutcome::kMalformed},
      {{"chunked, chunked"}, ParseOutcome::kMalformed},
      {{"chunked", "chunked"}, ParseOutcome::kMalformed},
      {{"chunked;x=1"}, ParseOutcome::kMalformed},
      {{"chunked,"}, ParseOutcome::kMalformed},
      {{", chunked"}, ParseOutcome::kMalformed},
      {{"gz@p, chunked"}, ParseOutcome::kMalformed},
      {{""}, ParseOutcome::kMalformed},
  };
  for (const Case& c : cases) {
    std::string name;
    std::string wire = "POST / HTTP/1.1\r\nHost: h\r\n";
    for (const std::string& value : c.fields) {
      wire += "Transfer-Encoding: " + value + "\r\n";
      name += "[" + value + "]";
    }
    wire += "\r\n3\r\nabc\r\n0\r\n\r\n";
    HttpRequestParser parser(4096, 4096);
    ParseStep step = parser.PutHeader(wire);
    EXPECT_EQ(step.outcome, c.outcome) << name;
    if (step.outcome != ParseOutcome::kDone) continue;
    std::string_view body = std::string_view(wire).substr(step.used);
    EXPECT_EQ(parser.PutBody(body).outcome, ParseOutcome::kDone) << name;
    EXPECT_EQ(parser.request().body, "abc") << name;
  }
}

// A server whose gate refuses the path "/blocked", counting handler calls.
class GatedServer {
 public:
  GatedServer()
      : server_(
            [this](const HttpRequest& req, const Context&) {
              ++calls_;
              return TextResponse(200, "body=" + req.body);
            },
            gatedOptions()) {
    auto port = server_.Listen("127.0.0.1", 0);
    EXPECT_TRUE(port.ok());
    port_ = port.ok() ? *port : 0;
    serving_ =
        std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  ~GatedServer() {
    server_.Stop();
    EXPECT_TRUE(serving_.get().ok());
  }
  uint16_t port() const { return port_; }
  int calls() const { return calls_.load(); }

 private:
  static HttpServerOptions gatedOptions() {
    HttpServerOptions options;
    options.gate = [](const HttpRequest& req,
                      uint16_t) -> std::optional<HttpResponse> {
      if (req.path != "/blocked") return std::nullopt;
      return JsonResponse(403, "{\"ok\":false}");
    };
    return options;
  }

  std::atomic<int> calls_{0};
  HttpServer server_;
  uint16_t port_ = 0;
  std::future<Status> serving_;
};

struct Exchange {
  std::string wire;  // everything the server sent
  bool closed = false;
};

// Sends `request`, then reads what comes back until the server closes the
// connection or `enough` holds (or 5 s pass).
Exchange exchange(uint16_t port, const std::string& request,
                  const std::function<bool(const std::string&)>& enough = {}) {
  Exchange out;
  int fd = test::ConnectLoopback(port);
  if (fd < 0) return out;
  test::SendAll(fd, request);
  out.closed = test::ReceiveUntil(fd, out.wire, 5000, enough);
  ::close(fd);
  return out;
}

// Whether `got` holds one whole reply (the server always sends its length).
bool wholeReply(const std::string& got) {
  size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t at = got.find("\r\nContent-Length: ");
  if (at == std::string::npos || at > end) return false;
  size_t length = std::stoul(got.substr(at + 18));
  return got.size() >= end + 4 + length;
}

bool hasLine(const std::string& wire, const std::string& line) {
  std::string head = wire.substr(0, wire.find("\r\n\r\n") + 2);
  return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

TEST(EarlyRefusalTest, CodingsBeforeChunkedGet501AndNoBodyIsRead) {
  GatedServer server;
  const std::string cases[] = {
      "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n"
      "\r\n3\r\nabc\r\n0\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
      "Transfer-Encoding: gzip, chunked\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
  };
  for (const std::string& request : cases) {
    Exchange e = exchange(server.port(), request);
    EXPECT_EQ(e.wire.rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u)
        << request << "\n--\n"
        << e.wire;
    EXPECT_TRUE(e.wire.ends_with("\r\n\r\n501 Not Implemented\n")) << e.wire;
    EXPECT_TRUE(hasLine(e.wire, "Connection: close")) << e.wire;
    EXPECT_EQ(e.wire.find("100 Continue"), std::string::npos) << e.wire;
    EXPECT_TRUE(e.closed) << request;
  }
  EXPECT_EQ(server.calls(), 0);
}

// Regression: "Expect: 100-continue" got its "100 Continue" before the gate
// refused the request, inviting a body that was then read for nothing.
TEST(EarlyRefusalTest, GateDecidesBeforeContinueAndBeforeTheBody) {
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
    bool continued;  // "100 Continue" came before the reply
    bool closed;     // the server closed the connection after the reply
  };
  const std::string expect = "Expect: 100-continue\r\n";
  const Case cases[] = {
      {"refused, waiting for 100 Continue",
       "POST /blocked HTTP/1.1\r\nHost: h\r\n" + expect +
           "Content-Length: 5\r\n\r\n",
       "HTTP/1.1 403 Forbidden", false, true},
      {"refused, chunked, waiting for 100 Continue",
       "POST /blocked HTTP/1.1\r\nHost: h\r\n" + expect +
           "Transfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 403 Forbidden", false, true},
      {"refused, body sent along",
       "POST /blocked HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 403 Forbidden", false, true},
      {"refused, no body: the connection is kept",
       "GET /blocked HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 403 Forbidden",
       false, false},
      {"let through: continued, then answered",
       "POST /open HTTP/1.1\r\nHost: h\r\n" + expect +
           "Content-Length: 5\r\n\r\n",
       "HTTP/1.1 200 OK", true, false},
  };
  GatedServer server;
  for (const Case& c : cases) {
    int fd = test::ConnectLoopback(server.port());
    ASSERT_GE(fd, 0) << c.name;
    test::SendAll(fd, c.request);
    std::string wire;
    if (c.continued) {
      test::ReceiveUntil(fd, wire, 5000, [](const std::string& got) {
        return got.ends_with("\r\n\r\n");
      });
      EXPECT_EQ(wire, "HTTP/1.1 100 Continue\r\n\r\n") << c.name;
      test::SendAll(fd, "hello");
      wire.clear();
    }
    test::ReceiveUntil(fd, wire, 5000, wholeReply);
    // A closed connection ends at once; on a kept one nothing follows.
    bool closed = test::ReceiveUntil(fd, wire, c.closed ? 5000 : 300);
    ::close(fd);
    EXPECT_EQ(wire.substr(0, wire.find("\r\n")), c.status_line)
        << c.name << ":\n"
        << wire;
    EXPECT_EQ(wire.find("100 Continue"), std::string::npos) << c.name;
    EXPECT_EQ(hasLine(wire, "Connection: close"), c.closed) << c.name;
    EXPECT_EQ(closed, c.closed) << c.name;
  }
  // Only the request let through reached the handler.
  EXPECT_EQ(server.calls(), 1);
}

}  // namespace
}  // namespace velmora
