/*
 * Drives a real HttpServer over loopback TCP and compares its replies byte for byte, covering
 * parsing, size limits, framing, keep-alive, cancellation, threads and shutdown. Most tests start
 * a ServerFixture, which listens and then runs Serve on its own thread, while the test thread
 * talks to it through a RawClient and takes replies apart with small string helpers. Handlers run
 * on the server's threads and report back through atomics, promises or captured variables. Those
 * captures are declared before the fixture, so they are destroyed only after its destructor has
 * stopped the server.
 */
#include "net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/own_threads.h"
#include "tests/support/sockets.h"
#include "tests/support/wait.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A bare TCP client, so that the tests see exactly the bytes on the wire and
// can misbehave in ways no HTTP library would.
class RawClient {
 public:
  // A failed connect is recorded instead of asserted, because the shutdown test expects a refusal.
  // A successful one shows only that the system completed the handshake with the listening socket;
  // the server may not have accepted the connection yet.
  explicit RawClient(uint16_t port) {
    test::EnsureSockets();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { Close(); }
  // The object owns its descriptor, so a copy would close the same number twice.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // Sends each piece on its own segment instead of letting the system gather
  // small pieces.
  void NoDelay() {
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns writing to a
  // closed connection into an error return; without it SIGPIPE would end the whole test process.
  // After false, some of the bytes may already have gone out.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Resetting fd_ lets a test close early: the destructor then does nothing, where a second close
  // could hit a number the system has since given to another socket.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // Reads until the server closes (or resets) the connection or `timeout`
  // passes. Returns what arrived; `closed` tells whether the end was seen.
  std::string ReadUntilClosed(std::chrono::milliseconds timeout,
                              bool* closed = nullptr) {
    // The deadline is fixed once for the whole read, so a server that sends a byte now and then
    // cannot stretch the wait.
    auto deadline = Clock::now() + timeout;
    // Bytes that ReadResponse received beyond its own response come first. The clear is needed
    // because a moved-from string is left with unspecified contents.
    std::string out = std::move(pending_);
    pending_.clear();
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      // A timeout and an interrupted poll both go back to the top, where the clock decides whether
      // to go on.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[16384];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // End of stream and a receive error such as a reset both count as closed, and what arrived
      // earlier is still returned.
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    if (closed) *closed = false;
    return out;
  }

  // Reads one response framed by Content-Length (the server always sends one).
  // Returns "" when none arrives in time.
  std::string ReadResponse(std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      // Looks in the buffer before touching the socket, since an earlier read may already have
      // brought the next response in full.
      size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        std::string head = pending_.substr(0, end);
        // The leading CRLF ties the match to the start of a header line. With neither spelling
        // present the length stays 0 and the response ends at its empty line. A reply to HEAD
        // announces a length but has no body, so it must be read with ReadUntilClosed instead.
        for (std::string name :
             {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
          size_t at = head.find(name);
          if (at != std::string::npos) {
            length = std::stoul(head.substr(at + name.size()));
          }
        }
        // The 4 is the empty line's CRLF pair. For "HTTP/1.1 200 OK", "Content-Length: 3" and the
        // body "abc", end is 34 and length is 3, so the response is complete at 41 bytes.
        if (pending_.size() >= end + 4 + length) {
          std::string response = pending_.substr(0, end + 4 + length);
          // Only this response is removed; bytes of a pipelined one behind it stay for the next
          // call.
          pending_.erase(0, end + 4 + length);
          return response;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now());
      if (left <= 0ms) return "";
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[16384];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // A close in the middle of a response also gives "", but the partial bytes stay in pending_,
      // where ReadUntilClosed can still return them.
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  // Received but not yet returned to the test. Both read methods take from it first, so they can
  // be mixed on one connection without losing bytes.
  std::string pending_;
};

// Without a CRLF, find gives npos and the whole text is returned, so an empty response gives an
// empty status line and fails the comparison visibly.
std::string statusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

// A missing header end and an empty body both give "".
std::string bodyOf(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// The added 2 keeps the CRLF that ends the last header line, so that line can match as well.
// Requiring a CRLF on both sides makes the match cover a whole line, never part of a longer value.
// The comparison is case-sensitive.
bool hasHeaderLine(const std::string& response, const std::string& line) {
  std::string head = response.substr(0, response.find("\r\n\r\n") + 2);
  return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

// These texts are given to the server by programOptions and expected back unchanged by the refusal
// tests, non-ASCII letters included.
const char* kHeaderTooLargeJson =
    "{\"error\":\"tiêu đề yêu cầu quá lớn\",\"ok\":false}";
const char* kBodyTooLargeJson =
    "{\"error\":\"dữ liệu gửi lên quá lớn\",\"ok\":false}";

// A server on a loopback port, serving on its own thread for one test.
class ServerFixture {
 public:
  explicit ServerFixture(HttpHandler handler, HttpServerOptions options = {})
      : server_(std::move(handler), std::move(options)) {
    // Port 0 makes the system pick a free port, so tests do not compete for a fixed one. Listening
    // happens before the serving thread starts, so a client may connect as soon as the constructor
    // returns, even if Serve has not begun.
    auto port = server_.Listen("127.0.0.1", 0);
    EXPECT_TRUE(port.ok()) << (port.ok() ? "" : port.error().message());
    port_ = port.ok() ? *port : 0;
    serving_ =
        std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  ~ServerFixture() { (void)Stop(); }

  uint16_t port() const { return port_; }
  HttpServer& server() { return server_; }

  // Stops the server and returns what Serve returned.
  Status Stop() {
    // get() uses up the future. A test may therefore call Stop to look at the status, and the
    // destructor's later call finds no valid future and returns at once.
    if (!serving_.valid()) return Status::Ok();
    // Must come before get(), which waits for Serve to return. The serving thread uses this
    // object, so the wait also has to finish before the members are destroyed.
    server_.Stop();
    return serving_.get();
  }

 private:
  HttpServer server_;
  uint16_t port_ = 0;
  std::future<Status> serving_;
};

// Only the two refusal replies are set. The size limits keep their defaults, and the tests below
// count on those being 64 KiB for the header block and 1 MiB for the body.
HttpServerOptions programOptions() {
  HttpServerOptions options;
  options.header_too_large = JsonResponse(431, kHeaderTooLargeJson);
  options.body_too_large = JsonResponse(413, kBodyTooLargeJson);
  return options;
}

// Echoes what the server made of the request, one item per line.
HttpResponse echo(const HttpRequest& req, const Context&) {
  // Raw and decoded forms stand side by side, and each query pair has its own brackets, so order,
  // repeated names and empty values all show in one string comparison.
  std::string text = "method=" + req.method + "\ntarget=" + req.target +
                     "\npath=" + req.path + "\nraw_query=" + req.raw_query +
                     "\nquery=";
  for (const auto& [k, v] : req.query) text += "[" + k + "=" + v + "]";
  text += "\nbody=" + req.body;
  return TextResponse(200, text);
}

TEST(HttpServerTest, PassesMethodTargetAndDecodedQueryToHandler) {
  ServerFixture fixture(echo);
  struct Case {
    const char* name;
    std::string request;
    std::string echo;
  };
  // In the form query case six pairs are sent and four come out decoded: the invalid escape in
  // bad=%zz and the semicolon in semi=1;2 drop those pairs, while raw_query keeps them. A plus
  // becomes a space, %26 becomes an ampersand inside the value, and flag without an equals sign
  // gets an empty value.
  const Case cases[] = {
      {"plain GET", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       "method=GET\ntarget=/\npath=/\nraw_query=\nquery=\nbody="},
      {"lower-case method kept as sent",
       "post /api/local/logout HTTP/1.1\r\nHost: h\r\n\r\n",
       "method=post\ntarget=/api/local/logout\npath=/api/local/logout\n"
       "raw_query=\nquery=\nbody="},
      {"decoded path and form query in order",
       "GET /a%20b/%C3%A9?x=1&y=a+b%26c&x=2&flag&bad=%zz&semi=1;2 HTTP/1.1\r\n"
       "Host: h\r\n\r\n",
       "method=GET\ntarget=/a%20b/%C3%A9?x=1&y=a+b%26c&x=2&flag&bad=%zz&"
       "semi=1;2\npath=/a b/\xC3\xA9\nraw_query=x=1&y=a+b%26c&x=2&flag&bad=%zz&"
       "semi=1;2\nquery=[x=1][y=a b&c][x=2][flag=]\nbody="},
      {"absolute-form target",
       "GET http://127.0.0.1:9/index.html?q=1 HTTP/1.1\r\nHost: h\r\n\r\n",
       "method=GET\ntarget=http://127.0.0.1:9/index.html?q=1\npath=/"
       "index.html\n"
       "raw_query=q=1\nquery=[q=1]\nbody="},
      {"body by Content-Length",
       "PATCH /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
       "method=PATCH\ntarget=/x\npath=/x\nraw_query=\nquery=\nbody=hello"},
      {"chunked body",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "method=POST\ntarget=/x\npath=/x\nraw_query=\nquery=\nbody=abcde"},
  };
  for (const Case& c : cases) {
    RawClient client(fixture.port());
    ASSERT_TRUE(client.connected()) << c.name;
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    std::string response = client.ReadResponse();
    EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK") << c.name;
    EXPECT_EQ(bodyOf(response), c.echo) << c.name;
  }
}

TEST(HttpServerTest, HeaderHelpersIgnoreCaseAndKeepOrder) {
  std::vector<std::pair<std::string, std::string>> seen;
  std::optional<std::string> accept;
  size_t cookies = 0;
  // The handler fills the captured variables on a server thread, and the test reads them only
  // after the reply has arrived. Names keep the case they were sent in, while both lookups
  // deliberately use another case. The blanks around text/html are trimmed.
  ServerFixture fixture([&](const HttpRequest& req, const Context&) {
    seen = req.headers;
    accept = req.Header("accept");
    cookies = req.HeaderCount("COOKIE");
    return TextResponse(200, "");
  });
  RawClient client(fixture.port());
  client.Send(
      "GET / HTTP/1.1\r\nHost: h\r\nCookie: a=1\r\nAccept:  text/html \r\n"
      "cookie: b=2\r\n\r\n");
  ASSERT_EQ(statusLine(client.ReadResponse()), "HTTP/1.1 200 OK");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "h"},
      {"Cookie", "a=1"},
      {"Accept", "text/html"},
      {"cookie", "b=2"}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(accept, "text/html");
  EXPECT_EQ(cookies, 2u);
}

TEST(HttpServerTest, KeepsConnectionAliveUntilClientAsksToClose) {
  std::atomic<int> calls{0};
  ServerFixture fixture([&](const HttpRequest& req, const Context&) {
    ++calls;
    return TextResponse(200, req.path);
  });
  RawClient client(fixture.port());
  ASSERT_TRUE(client.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string first = client.ReadResponse();
  ASSERT_TRUE(client.Send("GET /two HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string second = client.ReadResponse();
  EXPECT_EQ(bodyOf(first), "/one");
  EXPECT_EQ(bodyOf(second), "/two");
  EXPECT_FALSE(hasHeaderLine(second, "Connection: close"));

  ASSERT_TRUE(client.Send(
      "GET /three HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  std::string third = client.ReadResponse();
  EXPECT_EQ(bodyOf(third), "/three");
  EXPECT_TRUE(hasHeaderLine(third, "Connection: close")) << third;
  bool closed = false;
  // The header only announces the close; this read checks that the connection really ends.
  client.ReadUntilClosed(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(calls.load(), 3);

  // HTTP/1.0 closes unless it asks for keep-alive, and is told when it is kept.
  RawClient old(fixture.port());
  old.Send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string kept = old.ReadResponse();
  EXPECT_TRUE(hasHeaderLine(kept, "Connection: keep-alive")) << kept;
  old.Send("GET /b HTTP/1.0\r\n\r\n");
  EXPECT_EQ(bodyOf(old.ReadResponse()), "/b");
  old.ReadUntilClosed(5s, &closed);
  EXPECT_TRUE(closed);
}

TEST(HttpServerTest, PipelinedRequestsAreAnsweredInOrderWithoutCancelling) {
  std::atomic<bool> first_cancelled{false};
  // WaitFor returns true when the context is cancelled and false when the time runs out. Both
  // requests go out in one write, so the socket has data behind /slow for the whole wait, and that
  // must not be mistaken for a client that has gone.
  ServerFixture fixture([&](const HttpRequest& req, const Context& ctx) {
    if (req.path == "/slow") {
      // The second request is already waiting on the socket meanwhile.
      first_cancelled = ctx.WaitFor(300ms);
    }
    return TextResponse(200, req.path);
  });
  RawClient client(fixture.port());
  client.Send(
      "GET /slow HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\nHost: "
      "h\r\n\r\n");
  EXPECT_EQ(bodyOf(client.ReadResponse()), "/slow");
  EXPECT_EQ(bodyOf(client.ReadResponse()), "/next");
  EXPECT_FALSE(first_cancelled.load());
}

TEST(HttpServerTest, ClosesDripFedHeaderAtDeadlineWhileServingOthers) {
  // The header deadline, short so that the test need not wait out the default
  // ten seconds.
  constexpr auto kHeaderTimeout = 2s;
  HttpServerOptions options;
  options.header_timeout = kHeaderTimeout;
  ServerFixture fixture(echo, options);
  RawClient drip(fixture.port());
  ASSERT_TRUE(drip.connected());
  auto started = Clock::now();
  std::atomic<bool> cut{false};
  std::atomic<bool> done{false};
  std::atomic<size_t> dripped{0};
  // One byte every 100 ms keeps the connection active all the time, which must not extend the
  // deadline. The header text is 33 bytes, over three seconds of dripping, and after it comes
  // endless padding, so the empty line never arrives. This thread only sends and the main thread
  // only reads, so pending_ is not shared.
  std::thread dripper([&] {
    std::string header = "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: ";
    for (size_t i = 0; !done; ++i) {
      char byte = i < header.size() ? header[i] : 'a';
      if (!drip.Send(std::string_view(&byte, 1))) break;
      ++dripped;
      std::this_thread::sleep_for(100ms);
    }
  });

  // Makes sure the slow header is under way before the other client is timed.
  ASSERT_TRUE(test::WaitUntil([&] { return dripped.load() >= 3; }));
  {
    // Another client is answered at once while the drip goes on.
    RawClient other(fixture.port());
    auto asked = Clock::now();
    other.Send("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string response = other.ReadResponse(3s);
    EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
    EXPECT_LT(Clock::now() - asked, 3s);
  }

  bool closed = false;
  std::string got = drip.ReadUntilClosed(20s, &closed);
  auto elapsed = Clock::now() - started;
  cut = closed;
  // Set before the join, because the loop would otherwise keep sending if the server had not
  // closed the connection.
  done = true;
  dripper.join();
  EXPECT_TRUE(cut.load());
  EXPECT_EQ(got, "") << "no reply to a header that never completed";
  EXPECT_GE(elapsed, kHeaderTimeout);
  EXPECT_LT(elapsed, kHeaderTimeout + 5s);
}

TEST(HttpServerTest, RefusesOversizedAndMalformedRequests) {
  std::atomic<int> calls{0};
  ServerFixture fixture(
      [&](const HttpRequest&, const Context&) {
        ++calls;
        return TextResponse(200, "handled");
      },
      programOptions());
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
    std::string body;
  };
  const std::string bad = "400 Bad Request\n";
  // In the chunked case the first chunk is hex 100000, or 1048576 bytes, exactly the limit; the
  // second, hex 10, adds 16 and goes over. No length is announced there, so the server can find
  // the excess only while reading the body.
  const Case cases[] = {
      {"70 KiB header",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70 * 1024, 'a') +
           "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", kHeaderTooLargeJson},
      {"2 MiB Content-Length, body never sent",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2097152\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", kBodyTooLargeJson},
      {"2 MiB Content-Length with Expect: 100-continue",
       "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
       "Content-Length: 2097152\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", kBodyTooLargeJson},
      {"chunked body over 1 MiB",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "100000\r\n" +
           std::string(0x100000, 'x') + "\r\n10\r\n" + std::string(16, 'y') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", kBodyTooLargeJson},
      {"garbage", "\x16\x03\x01 hello there\r\n\r\n",
       "HTTP/1.1 400 Bad Request", bad},
      {"Content-Length with Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
       "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", bad},
      {"Transfer-Encoding then Content-Length",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", bad},
      {"Transfer-Encoding not ending in chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request", bad},
      {"two Host headers",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n",
       "HTTP/1.1 400 Bad Request", bad},
      {"bad percent escape in path", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request", bad},
      {"space in header name",
       "GET / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request", bad},
      // Only HTTP/1.0 and HTTP/1.1 are read; other versions are refused like
      // any request line that cannot be parsed.
      {"HTTP/2.0 request line", "GET / HTTP/2.0\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request", bad},
      {"HTTP/1.2 request line", "GET / HTTP/1.2\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request", bad},
      {"HTTP/0.9 request line", "GET / HTTP/0.9\r\n\r\n",
       "HTTP/1.1 400 Bad Request", bad},
  };
  for (const Case& c : cases) {
    RawClient client(fixture.port());
    ASSERT_TRUE(client.connected()) << c.name;
    // The result is ignored: the server may refuse and close before a large request has been sent
    // in full.
    client.Send(c.request);
    bool closed = false;
    // Reading to the end, not just one framed response, means stray bytes would fail the
    // comparison, such as an interim 100 Continue before the 413 or a second reply after the
    // first.
    std::string response = client.ReadUntilClosed(5s, &closed);
    EXPECT_EQ(statusLine(response), c.status_line) << c.name;
    EXPECT_EQ(bodyOf(response), c.body) << c.name;
    EXPECT_TRUE(hasHeaderLine(response, "Connection: close")) << c.name;
    EXPECT_TRUE(closed) << c.name;
    // The 400 reply is the server's own plain text, while the 431 and 413 replies are the JSON
    // ones from programOptions.
    if (c.body == bad) {
      EXPECT_TRUE(
          hasHeaderLine(response, "Content-Type: text/plain; charset=utf-8"))
          << c.name;
    } else {
      EXPECT_TRUE(hasHeaderLine(
          response, "Content-Type: application/json; charset=utf-8"))
          << c.name;
    }
  }
  EXPECT_EQ(calls.load(), 0);
}

// A request whose header block (the request line and every field line with
// their CRLFs, up to and including the empty line that ends the block) is
// exactly `size` bytes, in fields of about 1 KiB.
std::string requestWithHeaderBlock(size_t size) {
  // These two lines take 25 bytes. The 2 used in the loop reserves room for the final empty line,
  // so the loop stops at exactly size - 2.
  std::string block = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; block.size() + 2 < size; ++i) {
    size_t left = size - 2 - block.size();
    // The last stretch is halved so that no line is too short for its own name and CRLF. For 65536
    // there are 65509 bytes to fill: 62 lines of 1024 leave 2021, which become lines of 1010 and
    // 1011.
    size_t line = left > 2048 ? 1024 : left > 1024 ? left / 2 : left;
    std::string name = "X-Fill-" + std::to_string(i) + ": ";
    block += name + std::string(line - name.size() - 2, 'a') + "\r\n";
  }
  return block + "\r\n";
}

// Regression: the limit was checked against each read alone while finished
// fields were let go between reads, so blocks of 65 to 80 KiB sent in one
// write were served.
TEST(HttpServerTest, HeaderBlockLimitHoldsHoweverTheBlockArrives) {
  ServerFixture fixture(
      [](const HttpRequest&, const Context&) {
        return TextResponse(200, "served");
      },
      programOptions());
  struct Delivery {
    const char* name;
    size_t piece;  // 0: one write
  };
  const Delivery deliveries[] = {
      {"one write", 0}, {"16 KiB chunks", 16 * 1024}, {"dripped", 1024}};
  // 65536 bytes is the largest block served and 65537 the smallest refused; the rest lie further
  // above the limit.
  const size_t sizes[] = {64 * 1024, 64 * 1024 + 1, 70 * 1024, 80 * 1024,
                          1024 * 1024};
  for (size_t size : sizes) {
    const std::string request = requestWithHeaderBlock(size);
    // Guards the helper: the size must be exact, and the only empty line must be the one at the
    // very end, or the server would see a shorter block.
    ASSERT_EQ(request.size(), size);
    ASSERT_EQ(request.find("\r\n\r\n"), size - 4);
    for (const Delivery& d : deliveries) {
      std::string name = std::to_string(size) + " bytes, " + d.name;
      RawClient client(fixture.port());
      ASSERT_TRUE(client.connected()) << name;
      // Without this the system could join the 1 KiB pieces, and the case would be much like the
      // larger writes.
      if (d.piece == 1024) client.NoDelay();
      size_t piece = d.piece == 0 ? request.size() : d.piece;
      // A refused client may see its connection end before all is sent.
      for (size_t at = 0; at < request.size(); at += piece) {
        if (!client.Send(std::string_view(request).substr(at, piece))) break;
      }
      // A served connection is kept open, so its reply is read by length; waiting for a close here
      // would use up the whole timeout.
      if (size <= 64 * 1024) {
        std::string response = client.ReadResponse();
        EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK") << name;
        EXPECT_EQ(bodyOf(response), "served") << name;
        continue;
      }
      bool closed = false;
      std::string response = client.ReadUntilClosed(5s, &closed);
      EXPECT_EQ(statusLine(response),
                "HTTP/1.1 431 Request Header Fields Too Large")
          << name;
      EXPECT_EQ(bodyOf(response), kHeaderTooLargeJson) << name;
      EXPECT_TRUE(hasHeaderLine(response, "Connection: close")) << name;
      EXPECT_TRUE(closed) << name;
    }
  }
}

TEST(HttpServerTest, AcceptsBodyAtTheLimitAndSendsContinue) {
  ServerFixture fixture(
      [](const HttpRequest& req, const Context&) {
        return TextResponse(200, std::to_string(req.body.size()));
      },
      programOptions());
  RawClient client(fixture.port());
  client.Send(
      "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
      "Content-Length: 1048576\r\n\r\n");
  // The interim reply has no Content-Length: it ends with its empty line.
  std::string interim = client.ReadResponse();
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  // The client holds the body back until the interim reply, as Expect asks. 1024 * 1024 is the
  // announced 1048576, exactly at the limit and therefore accepted.
  client.Send(std::string(1024 * 1024, 'z'));
  std::string response = client.ReadResponse();
  EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
  EXPECT_EQ(bodyOf(response), "1048576");
}

TEST(HttpServerTest, ServerOwnsFramingAndNeverSendsAccessControlHeaders) {
  ServerFixture fixture([](const HttpRequest& req, const Context&) {
    HttpResponse res = TextResponse(req.path == "/empty" ? 204 : 201, "abc");
    res.headers.emplace_back("Access-Control-Allow-Origin", "*");
    res.headers.emplace_back("access-control-allow-credentials", "true");
    res.headers.emplace_back("Content-Length", "999");
    res.headers.emplace_back("Connection", "close");
    // CR and LF each become a space, which is why the expected line has two spaces before
    // "Injected" and no header line of its own.
    res.headers.emplace_back("X-Split", "a\r\nInjected: yes");
    return res;
  });
  RawClient client(fixture.port());
  client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string response = client.ReadResponse();
  // Comparing the whole reply proves what is absent too: the handler's Access-Control headers in
  // either case, its false length of 999 and its Connection header. The two requests that follow
  // use the same connection, so the handler's "close" had no effect.
  EXPECT_EQ(response,
            "HTTP/1.1 201 Created\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Split: a  Injected: yes\r\n"
            "Content-Length: 3\r\n\r\nabc");

  // The reply states a length of 3 but carries no body, so ReadResponse would wait for bytes that
  // never come. Half a second of reading shows that nothing follows the header.
  client.Send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string head = client.ReadUntilClosed(500ms);
  EXPECT_EQ(head,
            "HTTP/1.1 201 Created\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Split: a  Injected: yes\r\n"
            "Content-Length: 3\r\n\r\n");

  // A 204 has neither a body nor a Content-Length, although the handler supplied "abc".
  client.Send("GET /empty HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(client.ReadUntilClosed(500ms),
            "HTTP/1.1 204 No Content\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Split: a  Injected: yes\r\n\r\n");
}

TEST(HttpServerTest, HandlerThatThrowsGetsServerErrorAndServerGoesOn) {
  ServerFixture fixture([](const HttpRequest& req, const Context&) {
    if (req.path == "/throw") throw std::runtime_error("boom");
    return TextResponse(200, "fine");
  });
  RawClient client(fixture.port());
  client.Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string failed = client.ReadResponse();
  EXPECT_EQ(statusLine(failed), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(bodyOf(failed), "500 Internal Server Error\n");
  // Sent on the same connection, so this also shows that a 500 does not end keep-alive. The
  // exception's text does not appear in the reply.
  client.Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(bodyOf(client.ReadResponse()), "fine");
}

TEST(HttpServerTest, DroppedReplyClosesTheConnectionWithoutAByte) {
  ServerFixture fixture([](const HttpRequest&, const Context&) {
    HttpResponse dropped = TextResponse(200, "never sent");
    dropped.drop_connection = true;
    return dropped;
  });
  RawClient client(fixture.port());
  client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(client.ReadUntilClosed(5s, &closed), "");
  EXPECT_TRUE(closed);
}

TEST(HttpServerTest, CancelsHandlerContextWhenClientCloses) {
  std::promise<bool> cancelled;
  std::promise<void> started;
  ServerFixture fixture([&](const HttpRequest&, const Context& ctx) {
    started.set_value();
    // The value is true only if the context was cancelled before the 30 seconds ran out, so it
    // tells a cancellation from an expired wait.
    cancelled.set_value(ctx.WaitFor(30s));
    return TextResponse(200, "late");
  });
  auto cancelled_future = cancelled.get_future();
  RawClient client(fixture.port());
  client.Send(
      "POST /api/local/scan HTTP/1.1\r\nHost: h\r\nContent-Length: "
      "2\r\n\r\n{}");
  // The client may close only once the handler is running; an earlier close might be noticed
  // before any context exists to cancel.
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  auto closed_at = Clock::now();
  client.Close();
  ASSERT_EQ(cancelled_future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(cancelled_future.get());
  EXPECT_LT(Clock::now() - closed_at, 5s);
}

TEST(HttpServerTest, StopClosesEverythingAndJoinsEveryThread) {
  // Taken before the fixture exists and compared after its scope has ended, so each thread the
  // server started must be gone by then. A running process has at least one thread, so a count of
  // 0 can only mean that none could be had, and the comparison is skipped.
  size_t threads_before = test::CountOwnThreads();
  std::atomic<bool> handler_cancelled{false};
  std::promise<void> started;
  Status served;
  {
    ServerFixture fixture([&](const HttpRequest& req, const Context& ctx) {
      if (req.path == "/wait") {
        started.set_value();
        handler_cancelled = ctx.WaitFor(60s);
      }
      return TextResponse(200, "ok");
    });
    // Four connection states meet the stop: one that sent nothing, one kept alive after a reply,
    // one with half a header, and one whose handler would wait 60 seconds unless cancelled.
    RawClient idle(fixture.port());
    RawClient kept(fixture.port());
    kept.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(statusLine(kept.ReadResponse()), "HTTP/1.1 200 OK");
    RawClient partial(fixture.port());
    partial.Send("GET / HTTP/1.1\r\nHo");
    RawClient busy(fixture.port());
    busy.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);

    auto stopping = Clock::now();
    served = fixture.Stop();
    EXPECT_LT(Clock::now() - stopping, 5s);
    EXPECT_TRUE(handler_cancelled.load());
    // The busy client is left out, as the test claims nothing about whether its reply still gets
    // through.
    for (RawClient* client : {&idle, &kept, &partial}) {
      bool closed = false;
      EXPECT_EQ(client->ReadUntilClosed(2s, &closed), "");
      EXPECT_TRUE(closed);
    }
    RawClient late(fixture.port());
    EXPECT_FALSE(late.connected()) << "the listener is closed";
    // Stopping twice and serving after the stop are harmless.
    fixture.server().Stop();
    EXPECT_TRUE(fixture.server().Serve().ok());
  }
  EXPECT_TRUE(served.ok());
  if (threads_before > 0) {
    EXPECT_EQ(test::CountOwnThreads(), threads_before);
  }
}

// Handler threads are kept for reuse between requests; one still busy must not
// hold up another request, and idle ones end so the process gives its threads
// back after a burst.
TEST(HttpServerTest, HandlersRunAtOnceAndIdleHandlerThreadsEnd) {
  std::promise<void> slow_started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServerFixture fixture([&](const HttpRequest& req, const Context&) {
    if (req.path == "/slow") {
      slow_started.set_value();
      // This wait ignores the context, so stopping the server cannot cut it short; the promise has
      // to be released before the fixture goes.
      released.wait();
    }
    return TextResponse(200, req.path);
  });
  // The serving thread (and whatever ran before) only.
  const size_t floor = test::CountOwnThreads();
  // Warm up: one request leaves one idle handler thread behind.
  RawClient warm(fixture.port());
  warm.Send("GET /warm HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(statusLine(warm.ReadResponse()), "HTTP/1.1 200 OK");
  warm.Close();

  RawClient slow(fixture.port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(slow_started.get_future().wait_for(5s), std::future_status::ready);
  // Several requests, one after another and at once, while /slow holds its
  // thread.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawClient>(fixture.port()));
  }
  for (int round = 0; round < 3; ++round) {
    // All four requests are sent before any reply is read, so they are outstanding together. If
    // handlers shared one thread, they would queue behind /slow and each read would give up after
    // 5 seconds.
    for (auto& c : clients) c->Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n");
    for (auto& c : clients) {
      std::string reply = c->ReadResponse();
      EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK") << "round " << round;
      EXPECT_TRUE(reply.ends_with("/quick")) << "round " << round;
    }
  }
  release.set_value();
  EXPECT_TRUE(slow.ReadResponse().ends_with("/slow"));
  clients.clear();
  slow.Close();

  // Only the serving thread stays once the connections are gone and the
  // handler threads have been idle for a moment (about a second).
  size_t threads = test::CountOwnThreads();
  // The outcome is ignored because the last count is checked below, where a failure prints the
  // number. The test is "at most", since threads left from earlier work may have been part of the
  // floor and ended since.
  test::WaitUntil([&] {
    threads = test::CountOwnThreads();
    return threads <= floor;
  });
  EXPECT_LE(threads, floor);
}

TEST(HttpServerTest, ListenReportsBusyPortAndServeNeedsListener) {
  HttpServer first(
      [](const HttpRequest&, const Context&) { return HttpResponse(); });
  auto port = first.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(first.port(), *port);

  HttpServer second(
      [](const HttpRequest&, const Context&) { return HttpResponse(); });
  // The first server still holds the port, so the bind fails, and the message joins the address
  // asked for with the system's own error text.
  auto taken = second.Listen("127.0.0.1", *port);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(*port) +
                ": Address already in use");
  Status serve = second.Serve();
  ASSERT_FALSE(serve.ok());
  EXPECT_EQ(serve.error().message(), "http server: not listening");

  // A failed Listen leaves the server free to try another port.
  auto fallback = second.Listen("127.0.0.1", 0);
  ASSERT_TRUE(fallback.ok());
  EXPECT_NE(*fallback, *port);
}

TEST(HttpServerTest, ServeNeedsListenerAndListenComesOnce) {
  HttpServer server(
      [](const HttpRequest&, const Context&) { return HttpResponse(); });
  Status serve = server.Serve();
  ASSERT_FALSE(serve.ok());
  EXPECT_EQ(serve.error().message(), "http server: not listening");

  ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
  // The message names the requested port 0, not the one the first call obtained.
  auto again = server.Listen("127.0.0.1", 0);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "listen tcp 127.0.0.1:0: server already listening");

  HttpServer by_name(
      [](const HttpRequest&, const Context&) { return HttpResponse(); });
  EXPECT_TRUE(by_name.Listen("localhost", 0).ok());
}

TEST(HttpServerTest, GateAnswersInsteadOfHandlerAndSeesListeningPort) {
  std::atomic<uint16_t> gate_port{0};
  std::atomic<int> calls{0};
  HttpServerOptions options;
  // Returning a response answers the request without the handler, and nullopt lets it through. The
  // port passed in is the one really bound, not the 0 given to Listen. Both requests share a
  // connection, so a refusal by the gate does not close it, and the handler count ends at 1.
  options.gate = [&](const HttpRequest& req,
                     uint16_t port) -> std::optional<HttpResponse> {
    gate_port = port;
    if (req.path == "/blocked") return JsonResponse(403, "{}");
    return std::nullopt;
  };
  ServerFixture fixture(
      [&](const HttpRequest&, const Context&) {
        ++calls;
        return TextResponse(200, "handled");
      },
      options);
  RawClient client(fixture.port());
  client.Send("GET /blocked HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string refused = client.ReadResponse();
  client.Send("GET /open HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string passed = client.ReadResponse();
  EXPECT_EQ(statusLine(refused), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(bodyOf(refused), "{}");
  EXPECT_EQ(bodyOf(passed), "handled");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(gate_port.load(), fixture.port());
}

}  // namespace
}  // namespace velmora
