#ifndef VELMORA_BASE_POSIX_SOCKETS_WINDOWS_H_
#define VELMORA_BASE_POSIX_SOCKETS_WINDOWS_H_

// The few POSIX socket calls that the HTTP server and the socket code make,
// on Winsock, for the Windows build. Internal to src/base: only
// http_server.cpp and socket.cpp include it, and only on Windows, in place of
// the POSIX headers.
//
// Socket handles travel as int, as POSIX descriptors do (Windows keeps handle
// values within 32 bits). The functions live in namespace velmora, where they
// hide the Winsock and C runtime functions of the same names for the calls in
// those two files (the runtime's close, read and write work on its own file
// descriptors, not on sockets). They report failures in errno:
// - poll, accept and fcntl with the runtime's E* values, which the HTTP
//   server compares against;
// - recv, send, read and write with EWOULDBLOCK and EINTR for "try again" and
//   the Winsock code for anything else;
// - connect, socket, setsockopt and getsockopt with the Winsock code, since
//   the socket code turns errno into a system error_code, whose category on
//   Windows is the Win32 one; a non-blocking connect under way is reported as
//   EINPROGRESS, as on POSIX.

#ifndef _WIN32
#error "posix_sockets_windows.h is for the Windows build only"
#endif

#include <winsock2.h>
// After winsock2.h:
#include <windows.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#ifndef F_GETFD
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#endif
#ifndef FD_CLOEXEC
#define FD_CLOEXEC 1
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0x4000
#endif
#ifndef MSG_DONTWAIT
#define MSG_DONTWAIT 0  // every socket here is non-blocking already
#endif
#ifndef SHUT_RD
#define SHUT_RD SD_RECEIVE
#define SHUT_WR SD_SEND
#define SHUT_RDWR SD_BOTH
#endif
#ifndef SOCK_CLOEXEC
#define SOCK_CLOEXEC 0x40000000
#endif
#ifndef SOCK_NONBLOCK
#define SOCK_NONBLOCK 0x20000000
#endif
#ifndef SO_NOSIGPIPE
#define SO_NOSIGPIPE 0x7ffff001  // nothing to set: Windows has no SIGPIPE
#endif

namespace velmora {

struct pollfd {
  int fd;  // negative: the entry is left out, as POSIX poll does
  short events;
  short revents;
};

namespace winsock_detail {

inline SOCKET toSocket(int fd) {
  return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(fd);
}

inline int runtimeErrno(int wsa) {
  switch (wsa) {
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEINPROGRESS:
      return EINPROGRESS;
    case WSAEINTR:
      return EINTR;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAEMFILE:
      return EMFILE;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAENOTSOCK:
    case WSAEBADF:
      return EBADF;
    case WSAEINVAL:
      return EINVAL;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAESHUTDOWN:
      return EPIPE;
    default:
      return EIO;
  }
}

inline void setRuntimeErrno() { errno = runtimeErrno(WSAGetLastError()); }

// The "try again" codes as the runtime's, any other as the Winsock code, for
// callers that compare with EWOULDBLOCK and EINTR and turn the rest into a
// system error text.
inline void setTransferErrno() {
  int wsa = WSAGetLastError();
  errno = wsa == WSAEWOULDBLOCK ? EWOULDBLOCK : wsa == WSAEINTR ? EINTR : wsa;
}

}  // namespace winsock_detail

inline int poll(pollfd* fds, size_t count, int timeout_ms) {
  std::vector<WSAPOLLFD> polled;
  polled.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    fds[i].revents = 0;
    if (fds[i].fd < 0) continue;
    WSAPOLLFD p{};
    p.fd = winsock_detail::toSocket(fds[i].fd);
    p.events = fds[i].events;
    polled.push_back(p);
  }
  if (polled.empty()) {
    if (timeout_ms < 0) timeout_ms = INFINITE;
    Sleep(static_cast<DWORD>(timeout_ms));
    return 0;
  }
  int n = WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeout_ms);
  if (n < 0) {
    winsock_detail::setRuntimeErrno();
    return -1;
  }
  size_t k = 0;
  for (size_t i = 0; i < count; ++i) {
    if (fds[i].fd < 0) continue;
    fds[i].revents = polled[k++].revents;
  }
  return n;
}

// F_SETFD with FD_CLOEXEC keeps the socket out of child processes; F_SETFL
// switches non-blocking mode (F_GETFL cannot ask Windows, and says 0).
inline int fcntl(int fd, int command, int value = 0) {
  SOCKET s = winsock_detail::toSocket(fd);
  switch (command) {
    case F_GETFD:
    case F_GETFL:
      return 0;
    case F_SETFD:
      SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT,
                           (value & FD_CLOEXEC) != 0 ? 0 : HANDLE_FLAG_INHERIT);
      return 0;
    case F_SETFL: {
      u_long on = (value & O_NONBLOCK) != 0 ? 1 : 0;
      if (ioctlsocket(s, FIONBIO, &on) != 0) {
        winsock_detail::setRuntimeErrno();
        return -1;
      }
      return 0;
    }
    default:
      errno = EINVAL;
      return -1;
  }
}

inline int close(int fd) {
  if (closesocket(winsock_detail::toSocket(fd)) != 0) {
    winsock_detail::setRuntimeErrno();
    return -1;
  }
  return 0;
}

inline ptrdiff_t recv(int fd, void* buf, size_t len, int flags) {
  int n = ::recv(winsock_detail::toSocket(fd), static_cast<char*>(buf),
                 static_cast<int>(len > 0x7fffffff ? 0x7fffffff : len), flags);
  if (n == SOCKET_ERROR) {
    winsock_detail::setTransferErrno();
    return -1;
  }
  return n;
}

inline ptrdiff_t send(int fd, const void* buf, size_t len, int flags) {
  int n = ::send(winsock_detail::toSocket(fd), static_cast<const char*>(buf),
                 static_cast<int>(len > 0x7fffffff ? 0x7fffffff : len), flags);
  if (n == SOCKET_ERROR) {
    winsock_detail::setTransferErrno();
    return -1;
  }
  return n;
}

inline ptrdiff_t read(int fd, void* buf, size_t len) {
  return recv(fd, buf, len, 0);
}

inline ptrdiff_t write(int fd, const void* buf, size_t len) {
  return send(fd, buf, len, 0);
}

inline int accept(int fd, sockaddr* address, socklen_t* length) {
  SOCKET s = ::accept(winsock_detail::toSocket(fd), address, length);
  if (s == INVALID_SOCKET) {
    winsock_detail::setRuntimeErrno();
    return -1;
  }
  return static_cast<int>(s);
}

inline int setsockopt(int fd, int level, int name, const void* value,
                      socklen_t length) {
  if (name == SO_NOSIGPIPE) return 0;
  if (::setsockopt(winsock_detail::toSocket(fd), level, name,
                   static_cast<const char*>(value), length) != 0) {
    errno = WSAGetLastError();
    return -1;
  }
  return 0;
}

inline int getsockopt(int fd, int level, int name, void* value,
                      socklen_t* length) {
  if (::getsockopt(winsock_detail::toSocket(fd), level, name,
                   static_cast<char*>(value), length) != 0) {
    errno = WSAGetLastError();
    return -1;
  }
  return 0;
}

inline int connect(int fd, const sockaddr* address, socklen_t length) {
  if (::connect(winsock_detail::toSocket(fd), address, length) != 0) {
    int err = WSAGetLastError();
    errno = err == WSAEWOULDBLOCK || err == WSAEINPROGRESS ? EINPROGRESS : err;
    return -1;
  }
  return 0;
}

// Overlapped (as Asio's completion port wants), never inherited by children;
// SOCK_NONBLOCK in `type` makes it non-blocking.
inline int socket(int family, int type, int protocol) {
  bool nonblocking = (type & SOCK_NONBLOCK) != 0;
  type &= ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    errno = WSAGetLastError();
    return -1;
  }
  if (nonblocking) {
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
      errno = WSAGetLastError();
      closesocket(s);
      return -1;
    }
  }
  return static_cast<int>(s);
}

// A connected pair of loopback TCP sockets standing in for a pipe: both ends
// can be polled. Returns 0, or -1 with errno set.
inline int pipe(int fds[2]) {
  SOCKET listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_NO_HANDLE_INHERIT);
  if (listener == INVALID_SOCKET) {
    winsock_detail::setRuntimeErrno();
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  int length = sizeof address;
  SOCKET client = INVALID_SOCKET;
  SOCKET server = INVALID_SOCKET;
  bool ok = bind(listener, reinterpret_cast<sockaddr*>(&address),
                 sizeof address) == 0 &&
            listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&address),
                        &length) == 0;
  if (ok) {
    client = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_NO_HANDLE_INHERIT);
    ok = client != INVALID_SOCKET &&
         ::connect(client, reinterpret_cast<sockaddr*>(&address),
                   sizeof address) == 0;
  }
  if (ok) {
    server = ::accept(listener, nullptr, nullptr);
    ok = server != INVALID_SOCKET;
  }
  if (ok) {
    // Another local program could have connected first: the accepted peer
    // must be our own client end.
    sockaddr_in mine{}, peer{};
    int mine_length = sizeof mine, peer_length = sizeof peer;
    ok = getsockname(client, reinterpret_cast<sockaddr*>(&mine),
                     &mine_length) == 0 &&
         getpeername(server, reinterpret_cast<sockaddr*>(&peer),
                     &peer_length) == 0 &&
         mine.sin_port == peer.sin_port &&
         mine.sin_addr.s_addr == peer.sin_addr.s_addr;
    if (!ok) {
      closesocket(server);
      WSASetLastError(WSAECONNREFUSED);
    }
  }
  if (!ok) winsock_detail::setRuntimeErrno();
  closesocket(listener);
  if (!ok) {
    if (client != INVALID_SOCKET) closesocket(client);
    return -1;
  }
  BOOL one = TRUE;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY,
               reinterpret_cast<const char*>(&one), sizeof one);
  fds[0] = static_cast<int>(server);  // read end
  fds[1] = static_cast<int>(client);  // write end
  return 0;
}

}  // namespace velmora

#endif  // VELMORA_BASE_POSIX_SOCKETS_WINDOWS_H_
