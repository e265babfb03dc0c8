#ifndef VELMORA_BASE_SOCKET_H_
#define VELMORA_BASE_SOCKET_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velmora {

// A source of bytes that are read in exact amounts: a connected socket, or
// bytes held in memory. Not shared between threads.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads exactly `n` bytes into `buf`, waiting for them as long as the stream
  // allows. Fails when the stream ends or breaks first: "EOF" when it ended
  // before the first byte, "unexpected EOF" when it ended after some, otherwise
  // the stream's own error. What was read before a failure is left in `buf`.
  virtual Status ReadExact(char* buf, size_t n) = 0;
};

// Bytes in memory read as a stream; the stream ends where the bytes end.
// The viewed bytes must outlive the stream.
class MemoryByteStream : public ByteStream {
 public:
  explicit MemoryByteStream(std::string_view bytes) : bytes_(bytes) {}
  Status ReadExact(char* buf, size_t n) override;
  // The bytes not read yet.
  std::string_view rest() const { return bytes_.substr(pos_); }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// A connected stream socket, TCP or Unix domain. Move-only; closed when
// destroyed. Not shared between threads.
class Socket : public ByteStream {
 public:
  using Clock = std::chrono::steady_clock;

  Socket();
  ~Socket() override;
  Socket(Socket&&) noexcept;
  Socket& operator=(Socket&&) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Connects to `address` over `network`: "tcp" ("host:port"; an IPv6 host in
  // brackets, a name through the system resolver), "tcp4", "tcp6", or "unix" (a
  // socket path). Gives up when `timeout` has passed or `ctx` ends, whichever
  // comes first, and notices either within 100 ms. Every address a name
  // resolves to is tried in turn within the same time. Fails with "dial NETWORK
  // ADDRESS: REASON", REASON being the system's text, "i/o timeout", or the
  // context's error. Later reads and writes end early when `ctx` is cancelled
  // (its deadline does not apply to them: SetDeadline does).
  static Result<Socket> Dial(const Context& ctx, std::string_view network,
                             std::string_view address, Clock::duration timeout);

  // Every later read and write must finish by `deadline`; past it they fail
  // with "read|write NETWORK ADDRESS: i/o timeout". No deadline is set at
  // first.
  void SetDeadline(Clock::time_point deadline);

  // Writes all of `data`. Fails with "write NETWORK ADDRESS: REASON".
  Status WriteAll(std::string_view data);
  // See ByteStream; other failures read "read NETWORK ADDRESS: REASON".
  Status ReadExact(char* buf, size_t n) override;

  // Closes the connection; later reads and writes fail. Idempotent.
  void Close();
  bool is_open() const;

 private:
  struct Impl;
  explicit Socket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora

#endif  // VELMORA_BASE_SOCKET_H_
