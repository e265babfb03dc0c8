#include "net/socket_calls.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <string>

#include "base/context.h"
#include "net/http_server.h"
#include "net/socket.h"
#include "tests/support/raw_socket.h"
#include "tests/support/wait.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

bool closeOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

bool nonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Closes a descriptor when it goes out of scope.
struct ScopedFd {
  int fd = -1;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// A loopback TCP listener made with OpenSocket, and its port.
struct Listener {
  ScopedFd socket;
  uint16_t port = 0;

  Listener() {
    socket.fd = OpenSocket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (socket.fd < 0 ||
        ::bind(socket.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
            0 ||
        ::listen(socket.fd, 8) != 0 ||
        ::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&addr), &len) !=
            0) {
      return;
    }
    port = ntohs(addr.sin_port);
  }

  // The next connection, once one is pending; -1 when none comes in time.
  int Accept() {
    pollfd p{socket.fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return -1;
    return AcceptConnection(socket.fd);
  }
};

TEST(SocketCallsTest, DescriptorsAreNonBlockingAndCloseOnExec) {
  Listener listener;
  ASSERT_NE(listener.port, 0);
  ScopedFd client{test::ConnectLoopback(listener.port)};
  ASSERT_GE(client.fd, 0);
  ScopedFd accepted{listener.Accept()};
  ScopedFd unix_socket{OpenSocket(AF_UNIX, SOCK_STREAM, 0)};
  int wake[2] = {-1, -1};
  ASSERT_TRUE(MakeWakePipe(wake));
  ScopedFd wake_read{wake[0]}, wake_write{wake[1]};
  WakeSignal signal;
  ASSERT_TRUE(signal.ready());

  struct Case {
    const char* name;
    int fd;
  } cases[] = {
      {"tcp socket", listener.socket.fd},
      {"accepted connection", accepted.fd},
      {"unix socket", unix_socket.fd},
      {"wake pipe, read end", wake_read.fd},
      {"wake pipe, write end", wake_write.fd},
      {"wake signal", signal.readFd()},
  };
  for (const Case& c : cases) {
    ASSERT_GE(c.fd, 0) << c.name << ": " << std::strerror(errno);
    EXPECT_TRUE(closeOnExec(c.fd)) << c.name;
    EXPECT_TRUE(nonBlocking(c.fd)) << c.name;
  }
}

TEST(SocketCallsTest, AcceptWithNothingPendingSaysTryAgain) {
  Listener listener;
  ASSERT_NE(listener.port, 0);
  errno = 0;
  EXPECT_EQ(AcceptConnection(listener.socket.fd), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
}

TEST(SocketCallsTest, WakeSignalIsReadableFromSignalUntilClear) {
  WakeSignal signal;
  EXPECT_EQ(signal.readFd(), -1);
  ASSERT_TRUE(signal.ready());
  ASSERT_TRUE(signal.ready()) << "a second ready() keeps the descriptors";
  EXPECT_FALSE(readable(signal.readFd()));
  for (int round = 0; round < 2; ++round) {
    signal.signal();
    signal.signal();
    EXPECT_TRUE(readable(signal.readFd())) << "round " << round;
    signal.clear();
    EXPECT_FALSE(readable(signal.readFd()))
        << "round " << round << ": one clear() takes every signal";
  }
}

volatile std::sig_atomic_t sigpipes = 0;
void countSigpipe(int) { sigpipes = sigpipes + 1; }

// A write to a connection whose peer has gone must fail, not raise SIGPIPE
// (which ends a program that does not catch it), on both kinds of socket the
// program writes to: the ones it opens and the ones it accepts.
TEST(SocketCallsTest, WriteToClosedPeerFailsWithoutSigpipe) {
  struct sigaction counting {
  }, previous{};
  counting.sa_handler = countSigpipe;
  sigemptyset(&counting.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &counting, &previous), 0);

  for (bool write_on_accepted : {false, true}) {
    SCOPED_TRACE(write_on_accepted ? "accepted connection" : "opened socket");
    Listener listener;
    ASSERT_NE(listener.port, 0);
    ScopedFd opened{OpenSocket(AF_INET, SOCK_STREAM, 0)};
    ASSERT_GE(opened.fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(listener.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc =
        ::connect(opened.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    ScopedFd accepted{listener.Accept()};
    ASSERT_GE(accepted.fd, 0);
    pollfd connected{opened.fd, POLLOUT, 0};
    ASSERT_EQ(::poll(&connected, 1, 10000), 1);

    ScopedFd& writer = write_on_accepted ? accepted : opened;
    ScopedFd& peer = write_on_accepted ? opened : accepted;
    ::close(peer.fd);
    peer.fd = -1;
    sigpipes = 0;
    int err = 0;
    // The first writes may still be taken; once the peer's reset is back, a
    // write fails.
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          if (::send(writer.fd, "x", 1, kSendNoSignal) >= 0) return false;
          err = errno;
          return err != EAGAIN && err != EWOULDBLOCK && err != EINTR;
        },
        10s, 1ms));
    EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << std::strerror(err);
    EXPECT_EQ(sigpipes, 0);
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
}

// The descriptors this process holds, apart from the one that lists them.
std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::stoi(entry->d_name);
    if (fd != ::dirfd(dir)) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

// Where the program cannot close, in a child, what the child was not given
// (neither a closefrom action nor POSIX_SPAWN_CLOEXEC_DEFAULT), only
// close-on-exec keeps the server's and the client's descriptors out of the
// tools it runs meanwhile.
TEST(SocketCallsTest, EverythingOpenWhileServingIsCloseOnExec) {
  // Whatever this process was started with is not the program's doing.
  const std::set<int> before = openDescriptors();
  ASSERT_FALSE(before.empty());

  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  HttpServer server([&](const HttpRequest&, const Context&) {
    started.set_value();
    released.wait();
    return TextResponse(200, "ok");
  });
  Result<uint16_t> port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok()) << port.error().message();
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });

  Result<Socket> client = Socket::Dial(
      Context::Background(), "tcp", "127.0.0.1:" + std::to_string(*port), 5s);
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_TRUE(client->WriteAll("GET / HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);

  // The listener, the server's wake-up pipe, the accepted connection, its
  // "handler finished" signal and the client's socket, at least.
  std::set<int> now = openDescriptors();
  int opened = 0;
  for (int fd : now) {
    if (before.count(fd) != 0) continue;
    ++opened;
    EXPECT_TRUE(closeOnExec(fd)) << "descriptor " << fd;
  }
  EXPECT_GE(opened, 5);

  release.set_value();
  char reply[12];
  EXPECT_TRUE(client->ReadExact(reply, sizeof reply).ok());
  EXPECT_EQ(std::string(reply, sizeof reply), "HTTP/1.1 200");
  server.Stop();
  EXPECT_TRUE(serving.get().ok());
}

}  // namespace
}  // namespace velmora
