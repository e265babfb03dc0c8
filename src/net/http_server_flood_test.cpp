// A local program that opens more connections than the server holds and lets
// them sit (saying nothing, or trickling a header or a body) must not lock the
// page out: newcomers take the slots of connections that make no progress, and
// while slots are scarce a trickle is cut after its first moments.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/http_server.h"
#include "tests/support/raw_socket.h"
#include "tests/support/wait.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server on a loopback port, serving on its own thread for one test.
class Served {
 public:
  explicit Served(HttpServerOptions options)
      : server_(
            [](const HttpRequest& req, const Context&) {
              return TextResponse(200, "served " + req.path);
            },
            std::move(options)) {
    auto port = server_.Listen("127.0.0.1", 0);
    EXPECT_TRUE(port.ok());
    port_ = port.ok() ? *port : 0;
    serving_ =
        std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  ~Served() {
    server_.Stop();
    EXPECT_TRUE(serving_.get().ok());
  }
  uint16_t port() const { return port_; }

 private:
  HttpServer server_;
  uint16_t port_ = 0;
  std::future<Status> serving_;
};

// An open client socket, closed when it goes.
struct Socket {
  int fd = -1;
  explicit Socket(int f) : fd(f) {}
  Socket(Socket&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether the server has ended the connection (end of stream or a reset),
// without waiting.
bool endedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Waits up to `limit` for the server to end the connection; true when it did
// and sent nothing before.
bool endedWithoutReply(int fd, std::chrono::milliseconds limit) {
  std::string got;
  bool ended = test::ReceiveUntil(fd, got, static_cast<int>(limit.count()));
  return ended && got.empty();
}

// One request on a fresh connection; the reply's bytes ("" when none came
// within `limit`).
std::string fetch(uint16_t port, const std::string& path,
                  std::chrono::milliseconds limit = 5s) {
  Socket s(test::ConnectLoopback(port));
  if (s.fd < 0) return "";
  test::SendAll(s.fd, "GET " + path +
                          " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string reply;
  test::ReceiveUntil(s.fd, reply, static_cast<int>(limit.count()));
  return reply;
}

bool answered(const std::string& reply, const std::string& path) {
  return reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 &&
         reply.ends_with("served " + path);
}

// Each test holds a few hundred sockets on both ends in this one process.
void makeRoomForDescriptors(rlim_t wanted) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur >= wanted) return;
  if (files.rlim_max < wanted) GTEST_SKIP() << "descriptor limit too low";
  files.rlim_cur = wanted;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
}

// Regression: with every slot held by connections that never finished a
// request, each newcomer was closed at once, the page's included, for as long
// as the flood lasted.
TEST(HttpServerFloodTest, ThreeHundredIdlersAndTricklesLeaveRoomForRequests) {
  makeRoomForDescriptors(2048);
  if (testing::Test::IsSkipped()) return;
  HttpServerOptions options;
  options.max_connections = 64;
  Served served(options);
  const uint16_t port = served.port();

  // A hundred of each kind: silent, a header cut short, a whole header with
  // a body cut short.
  const std::string kinds[] = {
      "",
      "GET /slow HTTP/1.1\r\nHost: h\r\nX-Pad: zz",
      "POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n{\"a\":",
  };
  std::vector<Socket> flood;
  for (int i = 0; i < 300; ++i) {
    Socket s(test::ConnectLoopback(port));
    ASSERT_GE(s.fd, 0) << i;
    const std::string& opening = kinds[i % 3];
    if (!opening.empty()) test::SendAll(s.fd, opening);
    flood.push_back(std::move(s));
  }
  // The server has taken every one of them in: all but the slots' worth have
  // been closed to make room for those behind them.
  size_t ended = 0;
  ASSERT_TRUE(test::WaitUntil([&] {
    ended = 0;
    for (const Socket& s : flood) ended += endedByServer(s.fd) ? 1 : 0;
    return ended >= 300 - 64;
  })) << ended
      << " of 300 ended";

  // Requests on fresh connections are answered, one after another and a few
  // at once, while the rest of the flood still holds its slots.
  for (int i = 0; i < 20; ++i) {
    std::string path = "/page-" + std::to_string(i);
    EXPECT_TRUE(answered(fetch(port, path), path)) << path;
  }
  std::vector<std::future<std::string>> at_once;
  for (int i = 0; i < 8; ++i) {
    at_once.push_back(std::async(std::launch::async, [port, i] {
      return fetch(port, "/together-" + std::to_string(i));
    }));
  }
  for (int i = 0; i < 8; ++i) {
    std::string path = "/together-" + std::to_string(i);
    EXPECT_TRUE(answered(at_once[static_cast<size_t>(i)].get(), path)) << path;
  }
}

// Which held connection makes room: an idle one first, then the slowest
// header or body past its first second, never one being answered.
TEST(HttpServerFloodTest, NewcomersTakeTheIdleSlotFirstThenTheSlowest) {
  HttpServerOptions options;
  options.max_connections = 3;
  options.paced_from = 1000;  // only making room is looked at here
  Served served(options);
  const uint16_t port = served.port();

  // A kept-alive connection after its request, a header that stopped after
  // 19 bytes, and a body that stopped after 200 of its 1000 bytes.
  Socket idle(test::ConnectLoopback(port));
  test::SendAll(idle.fd, "GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string first;
  test::ReceiveUntil(idle.fd, first, 5000, [](const std::string& got) {
    return got.ends_with("served /first");
  });
  ASSERT_TRUE(answered(first, "/first")) << first;
  Socket slow_header(test::ConnectLoopback(port));
  test::SendAll(slow_header.fd, "GET /never HTTP/1.1\r\nHo");
  Socket slow_body(test::ConnectLoopback(port));
  test::SendAll(slow_body.fd,
                "POST /never HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n"
                "\r\n" +
                    std::string(200, 'b'));
  // Past the first second of each part, so that their pace counts.
  std::this_thread::sleep_for(options.slow_grace + 200ms);

  // Kept open after its reply, so that the next newcomer finds every slot
  // held again; being young, it is not the one to go.
  Socket kept(test::ConnectLoopback(port));
  test::SendAll(kept.fd, "GET /second HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string second;
  test::ReceiveUntil(kept.fd, second, 5000, [](const std::string& got) {
    return got.ends_with("served /second");
  });
  EXPECT_TRUE(answered(second, "/second")) << second;
  EXPECT_TRUE(endedWithoutReply(idle.fd, 5s)) << "the idle one goes first";
  EXPECT_FALSE(endedByServer(slow_header.fd));
  EXPECT_FALSE(endedByServer(slow_body.fd));

  std::string third = fetch(port, "/third");
  EXPECT_TRUE(answered(third, "/third")) << third;
  EXPECT_TRUE(endedWithoutReply(slow_header.fd, 5s))
      << "19 bytes in over a second is slower than 200";
  EXPECT_FALSE(endedByServer(slow_body.fd));
  EXPECT_FALSE(endedByServer(kept.fd));
}

// The pace rule: once enough slots are held, a header or body that trickles
// is cut after its first second; a client that keeps the pace, or a trickle
// while slots are plentiful, is not.
TEST(HttpServerFloodTest, TricklesAreCutOnlyWhileSlotsAreScarce) {
  struct Case {
    const char* name;
    size_t paced_from;
    std::string opening;  // sent at once
    std::string rest;     // sent in pieces of `piece` bytes every 100 ms
    size_t piece;
    bool cut;
  };
  const std::string big_header =
      "GET /paced HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(3000, 'p') +
      "\r\n\r\n";
  const Case cases[] = {
      {"header trickle, slots scarce", 1, "GET /paced HTTP/1.1\r\nHo", "", 0,
       true},
      {"body trickle, slots scarce", 1,
       "POST /paced HTTP/1.1\r\nHost: h\r\nContent-Length: 50\r\n\r\n{", "", 0,
       true},
      {"header trickle, slots plentiful", 1000, "GET /paced HTTP/1.1\r\nHo", "",
       0, false},
      // 200 bytes every 100 ms is about 2 KiB/s, above the header pace.
      {"header at 2 KiB/s, slots scarce", 1, big_header.substr(0, 200),
       big_header.substr(200), 200, false},
  };
  for (const Case& c : cases) {
    HttpServerOptions options;
    options.paced_from = c.paced_from;
    Served served(options);
    Socket client(test::ConnectLoopback(served.port()));
    ASSERT_GE(client.fd, 0) << c.name;
    auto started = Clock::now();
    test::SendAll(client.fd, c.opening);
    for (size_t at = 0; at < c.rest.size(); at += c.piece) {
      std::this_thread::sleep_for(100ms);
      if (!test::SendAll(client.fd, c.rest.substr(at, c.piece))) break;
    }
    if (c.cut) {
      EXPECT_TRUE(endedWithoutReply(client.fd, 5s)) << c.name;
      EXPECT_GE(Clock::now() - started, options.slow_grace) << c.name;
    } else if (c.rest.empty()) {
      // Well past the first second, the trickle still holds its slot.
      std::this_thread::sleep_for(options.slow_grace + 500ms);
      EXPECT_FALSE(endedByServer(client.fd)) << c.name;
    } else {
      std::string reply;
      test::ReceiveUntil(client.fd, reply, 5000, [](const std::string& got) {
        return got.ends_with("served /paced");
      });
      EXPECT_TRUE(answered(reply, "/paced")) << c.name << ": " << reply;
    }
  }
}

}  // namespace
}  // namespace velmora
