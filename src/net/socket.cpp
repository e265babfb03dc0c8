// Stream sockets with a connect limit, an absolute I/O deadline and
// cancellation. Asio supplies the addresses and the name lookup; the socket
// itself is a plain non-blocking descriptor that waits with poll(). An Asio
// socket object registers with an event loop (epoll_ctl twice and an ioctl per
// connection, several microseconds each time) that one short blocking exchange
// has no use for, and this code runs on every status request.

#include "net/socket.h"

#if defined(_WIN32)
#include "net/posix_sockets_windows.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "net/socket_calls.h"
#include "os/system_error.h"

namespace velmora {

namespace asio = boost::asio;
using GenericEndpoint = asio::generic::stream_protocol::endpoint;
using Clock = Socket::Clock;

namespace {

// The longest wait between two looks at the caller's context.
constexpr Clock::duration kPollSlice = std::chrono::milliseconds(100);
constexpr const char* kTimeoutText = "i/o timeout";

// The text of an error number that a socket call left in errno. On Windows
// the Winsock stand-ins (posix_sockets_windows.h) leave Winsock's own codes
// there, which only the system's message table knows; elsewhere it is the
// system's errno text.
std::string socketErrorText(int err) {
#if defined(_WIN32)
  return boost::system::error_code(err, boost::system::system_category())
      .message();
#else
  return SystemErrorText(err);
#endif
}

// "PREFIX: CAUSE", keeping `cause` attached. The prefix carries outside text
// (an address), which must not pass through Wrap's "%w" scan.
Error prefixed(const std::string& prefix, const Error& cause) {
  if (prefix.find("%w") != std::string::npos) {
    return Error(prefix + ": " + cause.message());
  }
  return Error::Wrap(prefix + ": %w", cause);
}

Error prefixed(const std::string& prefix, std::string_view reason) {
  return Error(prefix + ": " + std::string(reason));
}

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6host]:port" or ":port".
std::optional<HostPort> splitHostPort(std::string_view address,
                                      std::string& why) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    why = "missing port in address";
    return std::nullopt;
  }
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') {
      why = "missing ']' in address";
      return std::nullopt;
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    why = "too many colons in address";
    return std::nullopt;
  }
  unsigned value = 0;
  auto [end, ec] =
      std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() ||
      value > 65535) {
    why = "unknown port";
    return std::nullopt;
  }
  return HostPort{std::string(host), std::string(port)};
}

// The endpoints to try for a TCP address, in the resolver's order. A literal
// address needs no lookup; a name goes through the system resolver.
std::vector<GenericEndpoint> tcpEndpoints(std::string_view network,
                                          std::string_view address,
                                          std::string& why) {
  std::vector<GenericEndpoint> out;
  auto hp = splitHostPort(address, why);
  if (!hp) return out;
  // An empty host means this machine, as in ":27015".
  std::string host = hp->host.empty() ? "127.0.0.1" : hp->host;
  bool want4 = network != "tcp6";
  bool want6 = network != "tcp4";
  auto keep = [&](const asio::ip::address& a) {
    return (a.is_v4() && want4) || (a.is_v6() && want6);
  };
  auto port = static_cast<unsigned short>(std::stoul(hp->port));
  boost::system::error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    if (keep(literal)) out.emplace_back(asio::ip::tcp::endpoint(literal, port));
    if (out.empty()) why = "no suitable address found";
    return out;
  }
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  auto results = resolver.resolve(host, hp->port,
                                  asio::ip::resolver_base::numeric_service, ec);
  if (ec) {
    why = "lookup " + host + ": " + ec.message();
    return out;
  }
  for (const auto& entry : results) {
    if (keep(entry.endpoint().address())) out.emplace_back(entry.endpoint());
  }
  if (out.empty()) why = "no suitable address found";
  return out;
}

std::optional<GenericEndpoint> unixEndpoint(std::string_view path,
                                            std::string& why) {
#if defined(_WIN32)
  // Apple's service on Windows listens on TCP; Unix-domain sockets are not
  // used there.
  (void)path;
  why = "Unix-domain sockets are not supported on Windows";
  return std::nullopt;
#else
  // The path and its terminating NUL must fit the address structure.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    why = SystemErrorText(EINVAL);
    return std::nullopt;
  }
  return GenericEndpoint(asio::local::stream_protocol::endpoint(path));
#endif
}

enum class WaitEnd { kReady, kTimedOut, kCanceled };

// Waits until `fd` is ready for `events` (or has an error pending), the `limit`
// passes, or `stop()` turns true; `stop` is asked at least every kPollSlice.
template <typename StopFn>
WaitEnd waitReady(int fd, short events, std::optional<Clock::time_point> limit,
                  StopFn stop) {
  for (;;) {
    if (stop()) return WaitEnd::kCanceled;
    Clock::duration slice = kPollSlice;
    if (limit) {
      Clock::duration left = *limit - Clock::now();
      if (left <= Clock::duration::zero()) return WaitEnd::kTimedOut;
      slice = std::min(slice, left);
    }
    // Rounded up, so that a wait never spins with a zero timeout.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(ms));
    if (n > 0) return WaitEnd::kReady;
    // Any other failure is left for the I/O call to report.
    if (n < 0 && errno != EINTR) return WaitEnd::kReady;
  }
}

// A Unix-domain listener whose queue is full fails a non-blocking connect at
// once with EAGAIN, where a blocking connect waits for room. This waits the
// same way: blocking connects, each bounded by SO_SNDTIMEO to one slice, so
// that the limit and `stop` are still looked at every kPollSlice. The socket is
// left non-blocking.
template <typename StopFn>
WaitEnd connectWhenQueueHasRoom(int fd, const GenericEndpoint& ep,
                                Clock::time_point limit, StopFn stop,
                                int& err) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  WaitEnd end = WaitEnd::kReady;
  for (;;) {
    if (stop()) {
      end = WaitEnd::kCanceled;
      break;
    }
    Clock::duration left = limit - Clock::now();
    if (left <= Clock::duration::zero()) {
      end = WaitEnd::kTimedOut;
      break;
    }
    auto us = std::chrono::ceil<std::chrono::microseconds>(
                  std::min<Clock::duration>(kPollSlice, left))
                  .count();
    timeval tv{static_cast<decltype(timeval::tv_sec)>(us / 1000000),
               static_cast<decltype(timeval::tv_usec)>(us % 1000000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) {
      err = 0;
      break;
    }
    if (errno == EAGAIN || errno == EINTR) continue;
    err = errno;
    break;
  }
  timeval none{};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  fcntl(fd, F_SETFL, flags);
  return end;
}

void closeDescriptor(int fd) {
#if defined(_WIN32)
  velmora::close(fd);
#else
  ::close(fd);
#endif
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Connects `fd`, opened for `ep`, by `limit` unless `stop()` turns true
// first; `err` is 0 once connected, else the error number.
template <typename StopFn>
WaitEnd connectBy(int fd, const GenericEndpoint& ep, bool unix_domain,
                  Clock::time_point limit, StopFn stop, int& err) {
  err = connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0 ? 0
                                                                       : errno;
  if (err == EINPROGRESS || err == EINTR) {
    // A TCP handshake under way: wait for its outcome.
    WaitEnd end = waitReady(fd, POLLOUT, limit, stop);
    if (end == WaitEnd::kReady) {
      err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    return end;
  }
  if (unix_domain && wouldBlock(err)) {
    return connectWhenQueueHasRoom(fd, ep, limit, stop, err);
  }
  return WaitEnd::kReady;
}

// The endpoints to try for `address` on `network`, or none with `why` set.
std::vector<GenericEndpoint> endpointsFor(std::string_view network,
                                          std::string_view address,
                                          std::string& why) {
  if (network == "unix") {
    std::optional<GenericEndpoint> ep = unixEndpoint(address, why);
    if (!ep) return {};
    return {*ep};
  }
  return tcpEndpoints(network, address, why);
}

// A non-blocking, close-on-exec socket for `ep`, or -1 with errno set.
int openSocket(const GenericEndpoint& ep) {
  return OpenSocket(ep.protocol().family(), ep.protocol().type(),
                    ep.protocol().protocol());
}

// How much a short read asks the system for at once.
constexpr size_t kReadAhead = 4096;

}  // namespace

struct Socket::Impl {
  Impl(std::string net, std::string addr)
      : network(std::move(net)), address(std::move(addr)) {}
  ~Impl() { close(); }

  void close() {
    if (fd >= 0) closeDescriptor(fd);
    fd = -1;
    ahead_pos = ahead_end = 0;
  }

  std::string ioPrefix(const char* verb) const {
    return std::string(verb) + " " + network + " " + address;
  }

  // Waits for the socket under the deadline and the cancellation token; the
  // error for the caller to return, or nullopt when the socket is ready.
  std::optional<Error> waitIo(const char* verb, short events) {
    switch (waitReady(fd, events, deadline,
                      [this] { return cancel.stop_requested(); })) {
      case WaitEnd::kReady:
        return std::nullopt;
      case WaitEnd::kTimedOut:
        return prefixed(ioPrefix(verb), kTimeoutText);
      case WaitEnd::kCanceled:
        return prefixed(ioPrefix(verb), Error(Context::kCanceled));
    }
    return std::nullopt;
  }

  bool pastDeadline() const { return deadline && Clock::now() >= *deadline; }

  // Copies up to `n` bytes read ahead earlier into `buf`; how many.
  size_t takeAhead(char* buf, size_t n) {
    size_t take = std::min(n, ahead_end - ahead_pos);
    if (take == 0) return 0;
    std::memcpy(buf, ahead.get() + ahead_pos, take);
    ahead_pos += take;
    return take;
  }

  int fd = -1;
  // Bytes received beyond what a read asked for: a short read (a packet
  // header, say) takes what has arrived in one call, and the next read starts
  // here.
  std::unique_ptr<char[]> ahead;  // kReadAhead bytes once a short read needs it
  size_t ahead_pos = 0;           // the next unread byte in `ahead`
  size_t ahead_end = 0;           // the end of what `ahead` holds
  // Set by a write: the peer's answer has hardly ever arrived by the time the
  // next read starts, so that read waits first instead of failing once.
  bool awaiting_answer = false;
  std::string network;
  std::string address;
  std::stop_token cancel;
  std::optional<Clock::time_point> deadline;
};

Socket::Socket() = default;
Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Socket::~Socket() { Close(); }
Socket::Socket(Socket&&) noexcept = default;
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Result<Socket> Socket::Dial(const Context& ctx, std::string_view network,
                            std::string_view address, Clock::duration timeout) {
  auto impl =
      std::make_unique<Impl>(std::string(network), std::string(address));
  std::string prefix = "dial " + impl->network + " " + impl->address;
  if (auto err = ctx.Err(); !err.ok()) return prefixed(prefix, err.error());

  if (network != "tcp" && network != "tcp4" && network != "tcp6" &&
      network != "unix") {
    return Error("dial " + impl->network + ": unknown network " +
                 impl->network);
  }
  std::string why;
  std::vector<GenericEndpoint> endpoints = endpointsFor(network, address, why);
  if (endpoints.empty()) return prefixed(prefix, why);

  Clock::time_point limit = Clock::now() + timeout;
  auto stop = [&ctx] { return ctx.Done(); };
  std::optional<Error> first_error;
  for (const GenericEndpoint& ep : endpoints) {
    impl->fd = openSocket(ep);
    if (impl->fd < 0) {
      if (!first_error) first_error = prefixed(prefix, socketErrorText(errno));
      continue;
    }
    int err = 0;
    WaitEnd end = connectBy(impl->fd, ep, network == "unix", limit, stop, err);
    if (end == WaitEnd::kTimedOut) {
      impl->close();
      return first_error ? *first_error : prefixed(prefix, kTimeoutText);
    }
    if (end == WaitEnd::kCanceled) {
      impl->close();
      // The context's end is final: trying further addresses cannot help.
      Status ended = ctx.Err();
      return prefixed(prefix,
                      ended.ok() ? Error(Context::kCanceled) : ended.error());
    }
    if (err == 0) {
      impl->cancel = ctx.token();
      return Socket(std::move(impl));
    }
    if (!first_error) first_error = prefixed(prefix, socketErrorText(err));
    impl->close();
  }
  return *first_error;
}

void Socket::SetDeadline(Clock::time_point deadline) {
  if (impl_) impl_->deadline = deadline;
}

Status Socket::WriteAll(std::string_view data) {
  if (!is_open()) return Error("write: use of closed network connection");
  while (!data.empty()) {
    if (impl_->pastDeadline()) {
      return prefixed(impl_->ioPrefix("write"), kTimeoutText);
    }
    ssize_t n = send(impl_->fd, data.data(), data.size(), kSendNoSignal);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (!wouldBlock(err)) {
      return prefixed(impl_->ioPrefix("write"), socketErrorText(err));
    }
    if (auto failed = impl_->waitIo("write", POLLOUT)) return *failed;
  }
  impl_->awaiting_answer = true;
  return Status::Ok();
}

Status Socket::ReadExact(char* buf, size_t n) {
  if (!is_open()) return Error("read: use of closed network connection");
  if (n == 0) return Status::Ok();
  size_t got = impl_->takeAhead(buf, n);
  if (got < n && impl_->awaiting_answer) {
    impl_->awaiting_answer = false;
    if (auto failed = impl_->waitIo("read", POLLIN)) return *failed;
  }
  impl_->awaiting_answer = false;
  while (got < n) {
    if (impl_->pastDeadline()) {
      return prefixed(impl_->ioPrefix("read"), kTimeoutText);
    }
    // A short read asks for a little more than it needs, so that what follows
    // (a packet's body after its header) usually comes in the same call.
    size_t want = n - got;
    bool into_ahead = want < kReadAhead;
    if (into_ahead && !impl_->ahead) {
      impl_->ahead = std::make_unique<char[]>(kReadAhead);
    }
    char* into = into_ahead ? impl_->ahead.get() : buf + got;
    ssize_t r = recv(impl_->fd, into, into_ahead ? kReadAhead : want, 0);
    if (into_ahead && r > 0) {
      impl_->ahead_pos = 0;
      impl_->ahead_end = static_cast<size_t>(r);
    }
    if (r > 0) {
      got += into_ahead ? impl_->takeAhead(buf + got, want)
                        : static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {
      // The peer closed the connection: a plain end when nothing came, a
      // cut-off otherwise.
      return Error(got == 0 ? "EOF" : "unexpected EOF");
    }
    int err = errno;
    if (err == EINTR) continue;
    if (!wouldBlock(err)) {
      return prefixed(impl_->ioPrefix("read"), socketErrorText(err));
    }
    if (auto failed = impl_->waitIo("read", POLLIN)) return *failed;
  }
  return Status::Ok();
}

void Socket::Close() {
  if (impl_) impl_->close();
}

bool Socket::is_open() const { return impl_ && impl_->fd >= 0; }

Status MemoryByteStream::ReadExact(char* buf, size_t n) {
  size_t left = bytes_.size() - pos_;
  size_t take = std::min(n, left);
  if (take > 0) std::memcpy(buf, bytes_.data() + pos_, take);
  pos_ += take;
  if (take == n) return Status::Ok();
  return Error(take == 0 ? "EOF" : "unexpected EOF");
}

}  // namespace velmora
