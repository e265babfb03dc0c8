/*
 * Hides the platform differences in making sockets, accepting on them and naming their errors.
 * WakePipe and BindLoopback run EnsureSockets themselves. Errors stay in the platform's last-error
 * slot, so SocketErrorText must be called before another call replaces them.
 */
#include "tests/support/sockets.h"

#include <mutex>

#if defined(_WIN32)
#include <system_error>
#endif

namespace velmora::test {

void EnsureSockets() {
#if defined(_WIN32)
  static std::once_flag once;
  // Threads that arrive during the first call wait here until WSAStartup has returned.
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
#endif
}

int WakePipe(int fds[2]) {
  EnsureSockets();
#if defined(_WIN32)
  return pipe(fds);
#else
  return ::pipe2(fds, O_CLOEXEC);
#endif
}

int BindLoopback(uint16_t* port) {
  EnsureSockets();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0, which lets bind choose a free port; getsockname then writes that port
  // into addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
#if defined(_WIN32)
    int saved = WSAGetLastError();
    close(fd);
    WSASetLastError(saved);
#else
    int saved = errno;
    close(fd);
    errno = saved;
#endif
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

int AcceptConnection(int listen_fd) {
#if defined(_WIN32)
  // Sockets made by socket() here are never inherited, nor are those they
  // accept.
  return accept(listen_fd, nullptr, nullptr);
#else
  // Setting close-on-exec in the same call leaves no moment in which a child started by another
  // thread could inherit the connection.
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

std::string SocketErrorText() {
#if defined(_WIN32)
  return std::system_category().message(WSAGetLastError());
#else
  return std::strerror(errno);
#endif
}

}  // namespace velmora::test
