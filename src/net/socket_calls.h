#ifndef VELMORA_NET_SOCKET_CALLS_H_
#define VELMORA_NET_SOCKET_CALLS_H_

// The socket and wake-up calls whose form differs between hosts, each chosen
// here once for the sockets and the HTTP server: Linux creates and accepts
// sockets non-blocking and close-on-exec in one call and has eventfd; macOS
// sets those flags afterwards, wakes a thread with a pipe and keeps SIGPIPE
// away with a socket option; Windows takes the macOS forms through the Winsock
// stand-ins (posix_sockets_windows.h). See os/posix_calls.h for how the form
// is chosen. Descriptors travel as int on every host.

namespace velmora {

// Flags for send() on a socket made here so that a write to a closed
// connection fails (EPIPE) instead of raising SIGPIPE: MSG_NOSIGNAL where the
// system has it, 0 where the socket itself carries SO_NOSIGPIPE.
extern const int kSendNoSignal;

// Opens a socket that is non-blocking, close-on-exec and never raises SIGPIPE
// (with kSendNoSignal). Returns the descriptor, or -1 with errno set.
int OpenSocket(int family, int type, int protocol);

// Accepts one pending connection of `listen_fd` as a socket like OpenSocket's.
// Returns the descriptor, or -1 with errno set (EAGAIN or EWOULDBLOCK when
// none is pending on a non-blocking listener).
int AcceptConnection(int listen_fd);

// Sets close-on-exec on `fd` (a listener that a library opened, say).
void SetCloseOnExec(int fd);

// Opens a pipe whose ends are both non-blocking and close-on-exec, for waking
// a poll(): fds[0] reads, fds[1] writes. False, with nothing left open, when
// the system has no descriptors to give.
bool MakeWakePipe(int fds[2]);

// Reads everything that is waiting in the read end of a wake pipe.
void DrainWakePipe(int fd);

// A wake-up signal for poll(): readable once Signal() was called, quiet again
// after Clear(). An eventfd on Linux, a wake pipe elsewhere. Signal() may be
// called from another thread than the one that polls.
class WakeSignal {
 public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  ~WakeSignal();

  // Creates the descriptors on first use; false when none can be had.
  bool ready();
  // The descriptor to poll for POLLIN; -1 before ready().
  int readFd() const { return fds_[0]; }
  void signal() const;
  void clear() const;

 private:
  int fds_[2] = {-1, -1};  // an eventfd is fds_[0] alone
};

}  // namespace velmora

#endif  // VELMORA_NET_SOCKET_CALLS_H_
