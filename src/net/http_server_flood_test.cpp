// A local program that opens more connections than the server holds and lets
// them sit (saying nothing, trickling a header or a body, or asking for
// replies it never reads) must not lock the page out: newcomers take the
// slots of connections that make no progress, and while slots are scarce a
// trickle is cut after its first moments.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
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

HttpResponse servePath(const HttpRequest& req, const Context&) {
  return TextResponse(200, "served " + req.path);
}

// A server on a loopback port, serving on its own thread for one test.
class Served {
 public:
  explicit Served(HttpServerOptions options, HttpHandler handler = servePath)
      : server_(std::move(handler), std::move(options)) {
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

// Whether the server has taken off the socket everything the client `fd`
// sent on its connection to `server_port`: the receive queue of the server's
// end is empty, as the system's table of TCP sockets reports it.
bool serverHasRead(uint16_t server_port, int fd) {
  sockaddr_in self{};
  socklen_t length = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) != 0) {
    return false;
  }
  const unsigned client_port = ntohs(self.sin_port);
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    unsigned local = 0, remote = 0, sending = 0, unread = 0;
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %*x %x:%x", &local,
                    &remote, &sending, &unread) == 4 &&
        local == server_port && remote == client_port) {
      return unread == 0;
    }
  }
  return false;
}

// Whether the connection has been closed for good (reset, or ended both
// ways), without reading: for clients that never read their replies.
bool hungUp(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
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
  // 23 bytes, and a body that stopped after 200 of its 1000 bytes.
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
  ASSERT_TRUE(test::WaitUntil([&] {
    return serverHasRead(port, slow_header.fd) &&
           serverHasRead(port, slow_body.fd);
  }));
  // Past the first second of each part, so that their pace counts, and of
  // the idle one's wait.
  std::this_thread::sleep_for(options.slow_grace + 200ms);

  // Kept open after its reply, so that the next newcomer finds every slot
  // held again. It then starts its next request with a header of 2000
  // bytes: however long the steps below take, that is faster than the
  // older and shorter trickles, so it is not the one to go.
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
  test::SendAll(kept.fd,
                "GET /later HTTP/1.1\r\nX-Pad: " + std::string(2000, 'k'));
  ASSERT_TRUE(test::WaitUntil([&] { return serverHasRead(port, kept.fd); }));

  std::string third = fetch(port, "/third");
  EXPECT_TRUE(answered(third, "/third")) << third;
  EXPECT_TRUE(endedWithoutReply(slow_header.fd, 5s))
      << "23 bytes since before the others is slower than 200 or 2000";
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
      "GET /paced HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(16000, 'p') +
      "\r\n\r\n";
  const Case cases[] = {
      {"header trickle, slots scarce", 1, "GET /paced HTTP/1.1\r\nHo", "", 0,
       true},
      {"body trickle, slots scarce", 1,
       "POST /paced HTTP/1.1\r\nHost: h\r\nContent-Length: 50\r\n\r\n{", "", 0,
       true},
      {"header trickle, slots plentiful", 1000, "GET /paced HTTP/1.1\r\nHo", "",
       0, false},
      // 1000 bytes every 100 ms is about 10 KiB/s, ten times the header
      // pace: kept even when a loaded machine makes each pause twice as long.
      {"header at 10 KiB/s, slots scarce", 1, big_header.substr(0, 1000),
       big_header.substr(1000), 1000, false},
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

// A client that asks for replies and never reads them: once the socket
// buffers are full, its connection is stuck writing. Regression: a writing
// connection was never taken, so a few hundred of them locked the page out
// for the whole write limit.
TEST(HttpServerFloodTest, ClientsThatNeverReadLoseTheirSlotsOnceStalled) {
  // Far more than a 4 KiB receive buffer and the server's send buffer hold.
  static const std::string big(1024 * 1024, 'x');
  auto handler = [](const HttpRequest& req, const Context& ctx) {
    return req.path == "/big" ? TextResponse(200, big) : servePath(req, ctx);
  };
  struct Case {
    const char* name;
    size_t paced_from;  // 1000: only making room for newcomers takes them
  };
  const Case cases[] = {{"pace rule", 8}, {"making room", 1000}};
  for (const Case& c : cases) {
    HttpServerOptions options;
    options.max_connections = 16;
    options.paced_from = c.paced_from;
    Served served(options, handler);
    const uint16_t port = served.port();

    std::string requests;
    for (int i = 0; i < 16; ++i) {
      requests += "GET /big HTTP/1.1\r\nHost: h\r\n\r\n";
    }
    std::vector<Socket> readers_never;
    for (size_t i = 0; i < options.max_connections; ++i) {
      Socket s(::socket(AF_INET, SOCK_STREAM, 0));
      ASSERT_GE(s.fd, 0) << c.name;
      int small = 4096;
      ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(
          ::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
          << c.name;
      ASSERT_TRUE(test::SendAll(s.fd, requests)) << c.name;
      readers_never.push_back(std::move(s));
    }
    auto cut = [&] {
      size_t n = 0;
      for (const Socket& s : readers_never) {
        // Reset with its replies unread, or ended before any reply.
        n += hungUp(s.fd) || endedByServer(s.fd) ? 1 : 0;
      }
      return n;
    };

    if (c.paced_from < options.max_connections) {
      // Every slot is held, so the stalled writers are cut by the pace rule
      // until fewer than `paced_from` are left.
      const size_t to_cut = readers_never.size() - c.paced_from + 1;
      EXPECT_TRUE(test::WaitUntil([&] { return cut() >= to_cut; }))
          << c.name << ": " << cut() << " cut";
    } else {
      // A newcomer waits while the writers still make progress; once they
      // have stalled, it takes the slot of one of them.
      EXPECT_TRUE(test::WaitUntil([&] {
        return answered(fetch(port, "/first", 1s), "/first");
      })) << c.name;
      EXPECT_TRUE(test::WaitUntil([&] { return cut() >= 1; })) << c.name;
    }
    for (int i = 0; i < 20; ++i) {
      std::string path = "/page-" + std::to_string(i);
      EXPECT_TRUE(answered(fetch(port, path), path)) << c.name << " " << path;
    }
  }
}

// A connection whose request is with the handler keeps its slot when a
// newcomer finds every slot held: the newcomer waits, the request is
// answered, and then the newcomer is served.
TEST(HttpServerFloodTest, ARequestWithTheHandlerKeepsItsSlot) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto handler = [&](const HttpRequest& req, const Context& ctx) {
    if (req.path != "/block") return servePath(req, ctx);
    entered.set_value();
    released.wait();
    return servePath(req, ctx);
  };
  HttpServerOptions options;
  options.max_connections = 1;
  options.paced_from = 1000;
  Served served(options, handler);
  const uint16_t port = served.port();

  Socket blocked(test::ConnectLoopback(port));
  test::SendAll(blocked.fd, "GET /block HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);

  Socket newcomer(test::ConnectLoopback(port));
  test::SendAll(newcomer.fd, "GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  // Neither closed nor answered while the only slot is with the handler.
  std::string early;
  EXPECT_FALSE(test::ReceiveUntil(newcomer.fd, early, 300));
  EXPECT_EQ(early, "");

  release.set_value();
  std::string reply;
  test::ReceiveUntil(blocked.fd, reply, 5000, [](const std::string& got) {
    return got.ends_with("served /block");
  });
  EXPECT_TRUE(answered(reply, "/block")) << reply;
  std::string other;
  test::ReceiveUntil(newcomer.fd, other, 5000, [](const std::string& got) {
    return got.ends_with("served /other");
  });
  EXPECT_TRUE(answered(other, "/other")) << other;
}

}  // namespace
}  // namespace velmora
