/*
 * Gives sockets and wake-up descriptors the same flags on each host, either in the creating call
 * or through finishSocket afterwards. WakeSignal sits on top: ready() has to succeed before
 * signal() or clear(), which use fds_ unchecked. Without eventfd it holds a wake pipe, written at
 * fds_[1] and drained at fds_[0].
 */
#include "net/socket_calls.h"

#if defined(_WIN32)
#include "net/posix_sockets_windows.h"
// The Winsock stand-ins offer the portable forms (and flags at socket
// creation).
#define VELMORA_LINUX_CALLS 0
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "os/posix_calls.h"
#if VELMORA_LINUX_CALLS
#include <sys/eventfd.h>
#endif
#endif

#include <cerrno>
#include <cstdint>

#if !defined(MSG_NOSIGNAL) && !defined(SO_NOSIGPIPE)
#error "no way to keep a write to a closed socket from raising SIGPIPE"
#endif

namespace velmora {
namespace {

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  // Adds to the flags just read, so the others survive; after a failed read, -1 would put every
  // bit in the mask.
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// What a socket needs after a plain socket() or accept(): the flags that
// Linux sets in the same call, and SO_NOSIGPIPE where send() has no
// MSG_NOSIGNAL (or has it besides; the option costs nothing).
[[maybe_unused]] void finishSocket(int fd) {
  SetCloseOnExec(fd);
  setNonBlocking(fd);
#ifdef SO_NOSIGPIPE
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

}  // namespace

#ifdef MSG_NOSIGNAL
const int kSendNoSignal = MSG_NOSIGNAL;
#else
const int kSendNoSignal = 0;
#endif

int OpenSocket(int family, int type, int protocol) {
#if VELMORA_LINUX_CALLS || defined(_WIN32)
  int fd = socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
#else
  int fd = socket(family, type, protocol);
  if (fd >= 0) finishSocket(fd);
#endif
  return fd;
}

int AcceptConnection(int listen_fd) {
#if VELMORA_LINUX_CALLS
  return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
  int fd = accept(listen_fd, nullptr, nullptr);
  if (fd >= 0) finishSocket(fd);
  return fd;
#endif
}

void SetCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool MakeWakePipe(int fds[2]) {
#if defined(_WIN32)
  if (pipe(fds) != 0) return false;
  SetCloseOnExec(fds[0]);
  SetCloseOnExec(fds[1]);
#else
  if (PipeCloseOnExec(fds) != 0) return false;
#endif
  setNonBlocking(fds[0]);
  setNonBlocking(fds[1]);
  return true;
}

void DrainWakePipe(int fd) {
  char sink[64];
  // Ends only because the read end is non-blocking: with 100 bytes waiting, the reads give 64, 36,
  // then -1.
  while (read(fd, sink, sizeof sink) > 0) {
  }
}

WakeSignal::~WakeSignal() {
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
}

bool WakeSignal::ready() {
  if (fds_[0] >= 0) return true;
#if VELMORA_LINUX_CALLS
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return false;
  fds_[0] = fd;
  return true;
#else
  if (!MakeWakePipe(fds_)) {
    // Back to -1, so that a later ready() tries again and the destructor closes nothing.
    fds_[0] = fds_[1] = -1;
    return false;
  }
  return true;
#endif
}

void WakeSignal::signal() const {
#if VELMORA_LINUX_CALLS
  uint64_t one = 1;
  // The result can be ignored: a write refused because the counter is full means the descriptor is
  // already readable.
  [[maybe_unused]] auto n = write(fds_[0], &one, sizeof one);
#else
  char byte = 1;
  [[maybe_unused]] auto n = write(fds_[1], &byte, 1);
#endif
}

void WakeSignal::clear() const {
#if VELMORA_LINUX_CALLS
  uint64_t count;
  // One read returns the whole count and resets it to zero, so two signals need one clear().
  [[maybe_unused]] auto n = read(fds_[0], &count, sizeof count);
#else
  DrainWakePipe(fds_[0]);
#endif
}

}  // namespace velmora
