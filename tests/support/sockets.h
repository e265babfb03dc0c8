#ifndef VELMORA_TESTS_SUPPORT_SOCKETS_H_
#define VELMORA_TESTS_SUPPORT_SOCKETS_H_

// The socket calls of the test helpers, on both platforms: the POSIX headers
// here, and on Windows the program's own Winsock stand-ins, which take and give
// int handles as POSIX descriptors and are found by unqualified calls from
// namespace velmora::test (socket, poll, send, recv, close, accept, connect).
// Calls that both systems spell alike (bind, listen, getsockname) are
// Winsock's own there. Options such as TCP_NODELAY come with it.

#if defined(_WIN32)
#include "net/posix_sockets_windows.h"
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // Windows raises no signal on a closed peer
#endif
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace velmora::test {

// Makes sockets usable in this process (Winsock's start-up on Windows; nothing
// elsewhere). Safe to call from any thread, any number of times.
void EnsureSockets();

// A pair of descriptors that stand in for a pipe whose read end a helper
// polls to learn that it should stop (on Windows a loopback socket pair,
// since only sockets can be polled there). Both close-on-exec; -1 and errno
// on failure.
int WakePipe(int fds[2]);

// A TCP socket bound to a free port of 127.0.0.1, close-on-exec, not yet
// listening; its port goes to `*port`. -1 on failure, the socket closed and
// SocketErrorText() saying why.
int BindLoopback(uint16_t* port);

// Accepts a connection on `listen_fd`, close-on-exec; -1 on failure.
int AcceptConnection(int listen_fd);

// The text of the last socket call's error: errno's on POSIX, and on
// Windows the one WSAGetLastError names.
std::string SocketErrorText();

}  // namespace velmora::test

#endif  // VELMORA_TESTS_SUPPORT_SOCKETS_H_
