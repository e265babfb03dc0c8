/*
 * Connects, writes, reads and closes blocking loopback sockets. A descriptor from ConnectLoopback
 * goes through SendAll and ReceiveUntil and ends in CloseSocket; the caller owns it throughout, as
 * no failure while sending or receiving closes it.
 */
#include "tests/support/raw_socket.h"

#include <cerrno>
#include <chrono>

#include "tests/support/sockets.h"

namespace velmora::test {

int ConnectLoopback(uint16_t port) {
  EnsureSockets();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, so the error of connect is kept for the caller.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ReceiveUntil(int fd, std::string& data, int timeout_ms,
                  const std::function<bool(const std::string&)>& enough) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  for (;;) {
    // The time left is worked out anew each round, so neither interrupted calls nor a slow trickle
    // of bytes extends the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    auto n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    data.append(buf, static_cast<size_t>(n));
    // Asked only after a read, but about all of data, including what the caller had put there
    // before.
    if (enough && enough(data)) return false;
  }
}

void CloseSocket(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace velmora::test
