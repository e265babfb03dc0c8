#include "net/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/temp_dir.h"
#include "tests/support/fake_usbmux.h"
#include "tests/support/sockets.h"
#include "tests/support/wait.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::FakeUsbmuxScript;
using test::FakeUsbmuxServer;
using Clock = Socket::Clock;

// A loopback TCP listener that never accepts: with a backlog of 0 the kernel
// queues one connection and then drops further handshakes, so a later connect
// hangs.
class StuckListener {
 public:
  StuckListener() {
    uint16_t port = 0;
    fd_ = test::BindLoopback(&port);
    if (fd_ >= 0 && ::listen(fd_, 0) == 0) {
      address_ = "127.0.0.1:" + std::to_string(port);
    }
  }
  ~StuckListener() { close(fd_); }
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

// A loopback port that nothing listens on (bound once, then released).
std::string closedTcpAddress() {
  uint16_t port = 0;
  int fd = test::BindLoopback(&port);
  if (fd >= 0) close(fd);
  return "127.0.0.1:" + std::to_string(port);
}

// True when a TCP connect from this machine to loopback `port` is under way
// (SYN sent, no answer yet), as /proc/net/tcp lists it.
bool connectPendingTo(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  char remote[16];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state;
    fields >> slot >> local >> rem >> state;
    if (rem == remote && state == "02") return true;  // 02: SYN_SENT
  }
  return false;
}

// Fills up a stuck listener's queue, so that the next connect hangs. Returns
// the sockets that got in, which must stay open for the rest of the test.
std::vector<Result<Socket>> fillQueue(const std::string& address) {
  std::vector<Result<Socket>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(Socket::Dial(Context::Background(), "tcp", address, 200ms));
    if (!held.back().ok()) break;
  }
  return held;
}

// Over every transport of the host: Unix-domain and TCP on POSIX hosts.
TEST(SocketTest, ExchangesBytesOverUnixAndTcp) {
  for (auto transport : test::LocalTransports()) {
    FakeUsbmuxServer server(transport, FakeUsbmuxScript::Reply("pong-bytes"));
    ASSERT_TRUE(server.ok()) << server.error();
    Result<Socket> conn = Socket::Dial(Context::Background(), server.network(),
                                       server.address(), 1500ms);
    ASSERT_TRUE(conn.ok()) << server.network() << ": "
                           << conn.error().message();
    conn->SetDeadline(Clock::now() + 5s);
    std::string request = test::UsbmuxFrame("ping");
    ASSERT_TRUE(conn->WriteAll(request).ok()) << server.network();
    std::string reply(10, '\0');
    Status st = conn->ReadExact(reply.data(), reply.size());
    ASSERT_TRUE(st.ok()) << server.network() << ": " << st.error().message();
    EXPECT_EQ(reply, "pong-bytes") << server.network();
    // The server closes after replying: the next read is a plain end of stream.
    char more = 0;
    st = conn->ReadExact(&more, 1);
    ASSERT_FALSE(st.ok()) << server.network();
    EXPECT_EQ(st.error().message(), "EOF") << server.network();
    EXPECT_EQ(server.Requests(), std::vector<std::string>{request})
        << server.network();
  }
}

// True when /etc/hosts names localhost, so that looking it up asks no name
// server (tests send nothing off this machine).
bool hostsFileNamesLocalhost() {
  std::ifstream hosts("/etc/hosts");
  for (std::string line; std::getline(hosts, line);) {
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string address, name;
    fields >> address;
    while (fields >> name) {
      if (name == "localhost") return true;
    }
  }
  return false;
}

TEST(SocketTest, BracketedAndNamedHostsConnect) {
  FakeUsbmuxServer server(FakeUsbmuxServer::Transport::kTcp,
                          FakeUsbmuxScript::Reply("ok"));
  ASSERT_TRUE(server.ok()) << server.error();
  std::string port = server.address().substr(server.address().rfind(':'));
  std::vector<std::string> addresses = {"[127.0.0.1]" + port};
  // A name goes through the system resolver; "localhost" may give ::1 first,
  // where nothing listens, and then the next address is tried.
  if (hostsFileNamesLocalhost()) addresses.push_back("localhost" + port);
  for (const std::string& address : addresses) {
    Result<Socket> conn =
        Socket::Dial(Context::Background(), "tcp", address, 1500ms);
    ASSERT_TRUE(conn.ok()) << address << ": " << conn.error().message();
    conn->SetDeadline(Clock::now() + 5s);
    ASSERT_TRUE(conn->WriteAll(test::UsbmuxFrame("x")).ok()) << address;
    char reply[2];
    ASSERT_TRUE(conn->ReadExact(reply, 2).ok()) << address;
    EXPECT_EQ(std::string(reply, 2), "ok") << address;
  }
}

TEST(SocketTest, ReadsThatEndEarlyOrOutliveTheDeadlineFail) {
  struct Case {
    const char* name;
    FakeUsbmuxScript script;
    std::string expected;  // with PREFIX for "read NETWORK ADDRESS"
  };
  std::vector<Case> cases = {
      {"cut short", FakeUsbmuxScript::Reply("abc"), "unexpected EOF"},
      {"closed at once", FakeUsbmuxScript::Reply(""), "EOF"},
      {"silent", FakeUsbmuxScript::Silent(), "PREFIX: i/o timeout"},
      // Each byte arrives well within any per-read limit; only one deadline for
      // the whole read stops it.
      {"drip", FakeUsbmuxScript::Drip(std::string(16, 'x'), 100ms),
       "PREFIX: i/o timeout"},
  };
  for (Case& c : cases) {
    c.script.read_request = false;
    FakeUsbmuxServer server(test::LocalTransport(), c.script);
    ASSERT_TRUE(server.ok()) << server.error();
    Result<Socket> conn = Socket::Dial(Context::Background(), server.network(),
                                       server.address(), 1500ms);
    ASSERT_TRUE(conn.ok()) << c.name << ": " << conn.error().message();
    auto start = Clock::now();
    conn->SetDeadline(start + 500ms);
    char buf[16];
    Status st = conn->ReadExact(buf, sizeof buf);
    auto elapsed = Clock::now() - start;
    ASSERT_FALSE(st.ok()) << c.name;
    std::string expected = c.expected;
    if (expected.rfind("PREFIX", 0) == 0) {
      expected.replace(0, 6,
                       "read " + server.network() + " " + server.address());
    }
    EXPECT_EQ(st.error().message(), expected) << c.name;
    EXPECT_LT(elapsed, 3s) << c.name;
  }
}

// A short read takes more than it asked for when more has arrived; what it took
// must come out of the following reads in order, whatever their sizes.
TEST(SocketTest, ReadsInPiecesGiveEveryByteOnceInOrder) {
  std::string body;
  for (int i = 0; i < 9000; ++i) body.push_back(char('a' + i % 26));
  struct Case {
    const char* name;
    std::string reply;
    std::vector<size_t> reads;
    std::string last_error;  // of one more 1-byte read, or of the last read
  };
  std::vector<Case> cases = {
      {"header then a body beyond the read-ahead", body, {16, 3, 8981}, "EOF"},
      {"many small reads", body.substr(0, 100), {1, 2, 3, 94}, "EOF"},
      {"a long read first", body, {5000, 16, 3984}, "EOF"},
      {"cut inside what was read ahead", "abcdefgh", {4, 8}, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    FakeUsbmuxServer server(test::LocalTransport(),
                            FakeUsbmuxScript::Reply(c.reply));
    ASSERT_TRUE(server.ok()) << server.error();
    Result<Socket> conn = Socket::Dial(Context::Background(), server.network(),
                                       server.address(), 1500ms);
    ASSERT_TRUE(conn.ok()) << c.name << ": " << conn.error().message();
    conn->SetDeadline(Clock::now() + 5s);
    ASSERT_TRUE(conn->WriteAll(test::UsbmuxFrame("ping")).ok()) << c.name;
    std::string got;
    Status st = Status::Ok();
    for (size_t n : c.reads) {
      std::string piece(n, '\0');
      st = conn->ReadExact(piece.data(), n);
      if (!st.ok()) break;
      got += piece;
    }
    if (st.ok()) {
      EXPECT_EQ(got, c.reply) << c.name;
      char more = 0;
      st = conn->ReadExact(&more, 1);
    } else {
      EXPECT_EQ(got, c.reply.substr(0, got.size())) << c.name;
    }
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.last_error) << c.name;
  }
}

TEST(SocketTest, WriteToAPeerThatNeverReadsEndsAtTheDeadline) {
  StuckListener listener;
  ASSERT_FALSE(listener.address().empty());
  Result<Socket> conn =
      Socket::Dial(Context::Background(), "tcp", listener.address(), 1500ms);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  conn->SetDeadline(Clock::now() + 300ms);
  // Far more than the kernel buffers of both ends hold.
  std::string big(64 << 20, 'x');
  Status st = conn->WriteAll(big);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "write tcp " + listener.address() + ": i/o timeout");
}

// Dials that fail on their address alone, the same on every host.
struct DialCase {
  std::string network, address, expected;
};

// Each dial fails at once with the expected message.
void expectDialFailures(const std::vector<DialCase>& cases) {
  for (const DialCase& c : cases) {
    Result<Socket> conn =
        Socket::Dial(Context::Background(), c.network, c.address, 1500ms);
    ASSERT_FALSE(conn.ok()) << c.network << " " << c.address;
    EXPECT_EQ(conn.error().message(), c.expected)
        << c.network << " " << c.address;
  }
}

TEST(SocketTest, DialFailuresNameTheEndpointAndTheReason) {
  std::vector<DialCase> cases = {
      {"tcp", "127.0.0.1", "dial tcp 127.0.0.1: missing port in address"},
      {"tcp", "127.0.0.1:99999", "dial tcp 127.0.0.1:99999: unknown port"},
      {"tcp", "127.0.0.1:http", "dial tcp 127.0.0.1:http: unknown port"},
      {"tcp", "::1:80", "dial tcp ::1:80: too many colons in address"},
      {"tcp6", "127.0.0.1:80",
       "dial tcp6 127.0.0.1:80: no suitable address found"},
      {"udp", "127.0.0.1:80", "dial udp: unknown network udp"},
      // Outside text with a "%w" in it is kept as it is.
      {"tcp", "127.0.0.1:%w", "dial tcp 127.0.0.1:%w: unknown port"},
  };
  expectDialFailures(cases);
}

// Dials the system refuses, named with its own reason: Unix-domain sockets and
// POSIX error texts.
TEST(SocketTest, DialFailuresKeepTheSystemsReason) {
  Result<TempDir> dir = TempDir::Create("velmora-socket-test-*");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  std::string missing = dir->path() + "/nothing-here";
  std::string closed = closedTcpAddress();
  std::string long_path = "/tmp/" + std::string(120, 'p');
  std::vector<DialCase> cases = {
      {"unix", missing, "dial unix " + missing + ": No such file or directory"},
      {"tcp", closed, "dial tcp " + closed + ": Connection refused"},
      {"unix", long_path, "dial unix " + long_path + ": Invalid argument"},
      {"unix", "", "dial unix : Invalid argument"},
      // Outside text with a "%w" in it is kept as it is.
      {"unix", dir->path() + "/%w",
       "dial unix " + dir->path() + "/%w: No such file or directory"},
  };
  expectDialFailures(cases);
}

TEST(SocketTest, DialGivesUpAtItsTimeoutOrWhenTheContextEnds) {
  StuckListener listener;
  ASSERT_FALSE(listener.address().empty());
  auto held = fillQueue(listener.address());
  ASSERT_FALSE(held.empty());
  ASSERT_FALSE(held.back().ok())
      << "the listener's queue did not fill; a connect would not hang";
  std::string prefix = "dial tcp " + listener.address() + ": ";

  {
    auto start = Clock::now();
    Result<Socket> conn =
        Socket::Dial(Context::Background(), "tcp", listener.address(), 300ms);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), prefix + "i/o timeout");
    EXPECT_LT(Clock::now() - start, 3s);
  }
  {
    Context ctx = Context::Background().WithTimeout(300ms);
    auto start = Clock::now();
    Result<Socket> conn = Socket::Dial(ctx, "tcp", listener.address(), 30s);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), prefix + "context deadline exceeded");
    EXPECT_TRUE(conn.error().Is(Context::kDeadlineExceeded));
    EXPECT_LT(Clock::now() - start, 3s);
  }
  {
    // Cancelled once the connect is under way, its handshake unanswered.
    Context ctx = Context::Background().WithCancel();
    uint16_t port = static_cast<uint16_t>(std::stoi(
        listener.address().substr(listener.address().rfind(':') + 1)));
    test::CancelWhen cancel(ctx, [port] { return connectPendingTo(port); });
    auto start = Clock::now();
    Result<Socket> conn = Socket::Dial(ctx, "tcp", listener.address(), 30s);
    EXPECT_TRUE(cancel.ReadySeen());
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), prefix + "context canceled");
    EXPECT_TRUE(conn.error().Is(Context::kCanceled));
    EXPECT_LT(Clock::now() - start, 3s);
  }
}

// A busy daemon whose queue is full made a non-blocking connect fail at once
// ("Resource temporarily unavailable") instead of waiting for room.
// A context that has already ended stops the dial before it connects, though
// the listener would take the connection.
TEST(SocketTest, DialWithAnEndedContextNeverConnects) {
  StuckListener listener;
  ASSERT_FALSE(listener.address().empty());
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  Result<Socket> conn = Socket::Dial(ctx, "tcp", listener.address(), 30s);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(),
            "dial tcp " + listener.address() + ": context canceled");
}

TEST(SocketTest, UnixDialWaitsForRoomInAFullQueue) {
  Result<TempDir> dir = TempDir::Create("velmora-socket-test-*");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  std::string path = dir->path() + "/queue";
  test::UnixQueue queue(path);
  ASSERT_TRUE(queue.ok());
  std::vector<Result<Socket>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(Socket::Dial(Context::Background(), "unix", path, 100ms));
    if (!held.back().ok()) break;
  }
  ASSERT_FALSE(held.back().ok()) << "the queue did not fill";
  EXPECT_EQ(held.back().error().message(),
            "dial unix " + path + ": i/o timeout");

  // The pause lets the dial meet the full queue: it must wait for room, not
  // fail, while nobody accepts.
  std::thread acceptor([&queue] {
    std::this_thread::sleep_for(300ms);
    queue.AcceptOne();
  });
  Result<Socket> conn = Socket::Dial(Context::Background(), "unix", path, 10s);
  acceptor.join();
  EXPECT_TRUE(conn.ok()) << conn.error().message();

  Context ctx = Context::Background().WithTimeout(200ms);
  Result<Socket> late = Socket::Dial(ctx, "unix", path, 10s);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(),
            "dial unix " + path + ": context deadline exceeded");
  queue.CloseAccepted();
}

TEST(SocketTest, CancellingTheDialContextEndsAWaitingRead) {
  FakeUsbmuxServer server(FakeUsbmuxServer::Transport::kTcp,
                          FakeUsbmuxScript::Silent());
  ASSERT_TRUE(server.ok()) << server.error();
  Context ctx = Context::Background().WithCancel();
  Result<Socket> conn = Socket::Dial(ctx, "tcp", server.address(), 1500ms);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  conn->SetDeadline(Clock::now() + 30s);
  ASSERT_TRUE(conn->WriteAll(test::UsbmuxFrame("x")).ok());
  // Cancelled once the server has the request and keeps silent.
  test::CancelWhen cancel(ctx, [&] { return !server.Requests().empty(); });
  auto start = Clock::now();
  char buf[4];
  Status st = conn->ReadExact(buf, sizeof buf);
  EXPECT_TRUE(cancel.ReadySeen());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "read tcp " + server.address() + ": context canceled");
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(SocketTest, ClosedSocketRefusesIo) {
  FakeUsbmuxServer server(test::LocalTransport(), FakeUsbmuxScript::Silent());
  ASSERT_TRUE(server.ok()) << server.error();
  Result<Socket> conn = Socket::Dial(Context::Background(), server.network(),
                                     server.address(), 1500ms);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_TRUE(conn->is_open());
  conn->Close();
  conn->Close();
  EXPECT_FALSE(conn->is_open());
  char c;
  EXPECT_FALSE(conn->ReadExact(&c, 1).ok());
  EXPECT_FALSE(conn->WriteAll("x").ok());
  Socket moved = std::move(conn.value());
  EXPECT_FALSE(moved.is_open());
}

TEST(MemoryByteStreamTest, ReadsExactAmountsAndTellsEndFromCut) {
  MemoryByteStream stream("abcdef");
  char buf[4];
  ASSERT_TRUE(stream.ReadExact(buf, 4).ok());
  EXPECT_EQ(std::string(buf, 4), "abcd");
  Status st = stream.ReadExact(buf, 4);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "unexpected EOF");
  EXPECT_EQ(std::string(buf, 2), "ef");
  st = stream.ReadExact(buf, 1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "EOF");
  EXPECT_TRUE(stream.ReadExact(buf, 0).ok());
}

}  // namespace
}  // namespace velmora
