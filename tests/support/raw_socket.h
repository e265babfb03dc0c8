#ifndef VELMORA_TESTS_SUPPORT_RAW_SOCKET_H_
#define VELMORA_TESTS_SUPPORT_RAW_SOCKET_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::test {

// Plain socket steps shared by the test clients and fake peers (POSIX calls,
// Winsock on Windows), apart from the program's own socket code so that it is
// not tested with itself. Descriptors are closed with CloseSocket.

// A TCP connection to 127.0.0.1:port, close-on-exec and blocking; -1 when it
// cannot be made.
int ConnectLoopback(uint16_t port);

// Writes all of `bytes` to `fd`; false when the peer stops taking them (no
// SIGPIPE).
bool SendAll(int fd, std::string_view bytes);

// Reads from `fd` and appends to `data` until `enough(data)` holds (never, when
// it is empty), the peer ends the connection (end of stream or a reset), or
// `timeout_ms` passes. Returns whether the peer ended it.
bool ReceiveUntil(int fd, std::string& data, int timeout_ms,
                  const std::function<bool(const std::string&)>& enough = {});

// Closes a descriptor these helpers gave out.
void CloseSocket(int fd);

}  // namespace velmora::test

#endif  // VELMORA_TESTS_SUPPORT_RAW_SOCKET_H_
