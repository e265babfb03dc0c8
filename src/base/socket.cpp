/*
 * Offers blocking connect, write and read calls built on asynchronous asio operations, so that a
 * time limit or a cancelled context can end them. Dial turns the network and address into
 * endpoints, tries them in order, and hands the connected Impl with the context's stop token to
 * the new Socket. WriteAll and ReadExact each start one operation and let Impl::wait drive the
 * socket's own io_context until the handler has run. Handlers therefore run on the calling thread,
 * inside wait. The in-memory stream at the end reports missing data with the same texts as a real
 * socket.
 */
#include "base/socket.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <charconv>
#include <cstring>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace velmora {

namespace asio = boost::asio;
using GenericSocket = asio::generic::stream_protocol::socket;
using GenericEndpoint = asio::generic::stream_protocol::endpoint;
using Clock = Socket::Clock;

namespace {

// The longest wait between two looks at the caller's context.
constexpr Clock::duration kPollSlice = std::chrono::milliseconds(100);
constexpr const char* kTimeoutText = "i/o timeout";

// The one place where the system's error codes become texts.
std::string systemText(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  return ec.message();
}

// "PREFIX: CAUSE", keeping `cause` attached. The prefix carries outside text
// (an address), which must not pass through Wrap's "%w" scan.
Error prefixed(const std::string& prefix, const Error& cause) {
  if (prefix.find("%w") != std::string::npos) {
    // Only the cause's text is kept in this case; the cause itself is not attached.
    return Error(prefix + ": " + cause.message());
  }
  return Error::Wrap(prefix + ": %w", cause);
}

Error prefixed(const std::string& prefix, std::string_view reason) {
  return Error(prefix + ": " + std::string(reason));
}

// The host comes without brackets and may be empty. The port is known to be decimal digits with a
// value of at most 65535.
struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6host]:port" or ":port".
std::optional<HostPort> splitHostPort(std::string_view address,
                                      std::string& why) {
  // The last colon separates the port, so "[::1]:80" gives host "[::1]" and port "80".
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    why = "missing port in address";
    return std::nullopt;
  }
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // The size test rejects a lone "[", whose first and last character are the same bracket.
    if (host.size() < 2 || host.back() != ']') {
      why = "missing ']' in address";
      return std::nullopt;
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // Without brackets the split is ambiguous: "::1" would become host ":" and port "1".
    why = "too many colons in address";
    return std::nullopt;
  }
  unsigned value = 0;
  // Parsing must consume the whole port: "80x" stops early, "http" has no digits, and a number too
  // big for unsigned sets ec. Service names are thus refused.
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
std::vector<GenericEndpoint> tcpEndpoints(asio::io_context& io,
                                          std::string_view network,
                                          std::string_view address,
                                          std::string& why) {
  // An empty list tells Dial that the address failed, and `why` then holds the reason.
  std::vector<GenericEndpoint> out;
  auto hp = splitHostPort(address, why);
  if (!hp) return out;
  // An empty host means this machine, as in ":27015".
  std::string host = hp->host.empty() ? "127.0.0.1" : hp->host;
  // Plain "tcp" leaves both flags true; "tcp4" and "tcp6" each switch the other family off.
  bool want4 = network != "tcp6";
  bool want6 = network != "tcp4";
  auto keep = [&](const asio::ip::address& a) {
    return (a.is_v4() && want4) || (a.is_v6() && want6);
  };
  // splitHostPort has already checked digits and range, so stoul cannot throw and the cast loses
  // nothing.
  auto port = static_cast<unsigned short>(std::stoul(hp->port));
  boost::system::error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    if (keep(literal)) out.emplace_back(asio::ip::tcp::endpoint(literal, port));
    if (out.empty()) why = "no suitable address found";
    return out;
  }
  asio::ip::tcp::resolver resolver(io);
  // numeric_service keeps the resolver from looking the port up as a service name.
  auto results = resolver.resolve(host, hp->port,
                                  asio::ip::resolver_base::numeric_service, ec);
  if (ec) {
    why = "lookup " + host + ": " + systemText(ec);
    return out;
  }
  for (const auto& entry : results) {
    if (keep(entry.endpoint().address())) out.emplace_back(entry.endpoint());
  }
  // The lookup succeeded, but each address it gave belonged to the family that was not wanted.
  if (out.empty()) why = "no suitable address found";
  return out;
}

std::optional<GenericEndpoint> unixEndpoint(std::string_view path,
                                            std::string& why) {
  // The path and its terminating NUL must fit the address structure.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    why = std::strerror(EINVAL);
    return std::nullopt;
  }
  return GenericEndpoint(asio::local::stream_protocol::endpoint(path));
}

}  // namespace

// An io_context cannot be moved, so Socket holds this through a pointer and is moved by passing
// the pointer on.
struct Socket::Impl {
  explicit Impl(std::string net, std::string addr)
      : io(1), sock(io), network(std::move(net)), address(std::move(addr)) {}

  // kDone means only that the handler ran; whether the operation succeeded is in the error code
  // the handler stored.
  enum class WaitEnd { kDone, kTimedOut, kCanceled };

  // Runs the started operation until `done`, the `limit` passes, or `stop` says
  // so (checked at least every kPollSlice). An operation that does not finish
  // is cancelled and its handler run before returning, so no handler outlives
  // the buffers it refers to.
  template <typename StopFn>
  WaitEnd wait(const bool& done, std::optional<Clock::time_point> limit,
               StopFn stop) {
    WaitEnd end = WaitEnd::kDone;
    // The io_context stops when it runs out of work, as after the previous operation. Without a
    // restart, run_one_for would return at once and run nothing.
    io.restart();
    while (!done) {
      // Checked before the limit, so a cancellation wins when both have happened.
      if (stop()) {
        end = WaitEnd::kCanceled;
        break;
      }
      Clock::duration slice = kPollSlice;
      if (limit) {
        Clock::duration left = *limit - Clock::now();
        if (left <= Clock::duration::zero()) {
          end = WaitEnd::kTimedOut;
          break;
        }
        // With 30 ms left the wait lasts 30 ms, not 100, so the limit is not overrun by a whole
        // slice.
        slice = std::min(slice, left);
      }
      // Returns after one handler or after the slice. A long read or write can take several
      // internal steps, so only `done` ends the loop.
      io.run_one_for(slice);
    }
    if (!done) {
      boost::system::error_code ignored;
      // Cancelling makes the pending operation finish with an error; its handler still has to be
      // run by the loop below.
      sock.cancel(ignored);
      io.restart();
      while (!done) io.run_one();
    }
    return end;
  }

  // Names the address as the caller gave it to Dial, not the endpoint that was finally connected.
  std::string ioPrefix(const char* verb) const {
    return std::string(verb) + " " + network + " " + address;
  }

  // Waits for an I/O operation under the deadline and the cancellation token.
  WaitEnd waitIo(const bool& done) {
    // With no deadline set, only the token can end the wait early.
    return wait(done, deadline, [this] { return cancel.stop_requested(); });
  }

  // Must stay declared before sock, which is built on it and has to be destroyed first.
  asio::io_context io;
  GenericSocket sock;
  std::string network;
  std::string address;
  // Dial fills this in after connecting. A default token never reports a stop.
  std::stop_token cancel;
  // A fixed point in time, not a span per call: later reads and writes share it until SetDeadline
  // replaces it.
  std::optional<Clock::time_point> deadline;
};

Socket::Socket() = default;
Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Socket::~Socket() { Close(); }
Socket::Socket(Socket&&) noexcept = default;
Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test, assigning a socket to itself would close its connection.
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
  // A context that has already ended stops the call before any lookup or connection attempt.
  if (auto err = ctx.Err(); !err.ok()) return prefixed(prefix, err.error());

  std::string why;
  std::vector<GenericEndpoint> endpoints;
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    endpoints = tcpEndpoints(impl->io, network, address, why);
  } else if (network == "unix") {
    if (auto ep = unixEndpoint(address, why)) endpoints.push_back(*ep);
  } else {
    return Error("dial " + impl->network + ": unknown network " +
                 impl->network);
  }
  if (endpoints.empty()) return prefixed(prefix, why);

  // One limit covers all endpoints together; a slow first address leaves less time for the next.
  Clock::time_point limit = Clock::now() + timeout;
  std::optional<Error> first_error;
  for (const GenericEndpoint& ep : endpoints) {
    boost::system::error_code ec;
    // Opened anew for each endpoint, because the address family can change from one to the next.
    impl->sock.open(ep.protocol(), ec);
    if (ec) {
      if (!first_error) first_error = prefixed(prefix, systemText(ec));
      continue;
    }
    bool done = false;
    boost::system::error_code result;
    // The handler refers to locals of this loop pass. That holds because wait does not return
    // before the handler has run.
    impl->sock.async_connect(ep, [&](const boost::system::error_code& e) {
      result = e;
      done = true;
    });
    auto end = impl->wait(done, limit, [&ctx] { return ctx.Done(); });
    if (end == Impl::WaitEnd::kDone && !result) {
      // From here on the token alone carries cancellation, so reads and writes stop when the
      // dialling context is cancelled.
      impl->cancel = ctx.token();
      return Socket(std::move(impl));
    }
    // The socket must be closed before the next pass, since opening an already open one fails.
    boost::system::error_code ignored;
    impl->sock.close(ignored);
    if (end == Impl::WaitEnd::kCanceled) {
      // The context's end is final: trying further addresses cannot help.
      Status err = ctx.Err();
      return prefixed(prefix,
                      err.ok() ? Error(Context::kCanceled) : err.error());
    }
    if (end == Impl::WaitEnd::kTimedOut) {
      // An earlier failure is preferred: if the first address refused and the second timed out,
      // the refusal is reported.
      return first_error ? *first_error : prefixed(prefix, kTimeoutText);
    }
    if (!first_error) first_error = prefixed(prefix, systemText(result));
  }
  // Always set here: there was at least one endpoint, and each pass that reaches the next one has
  // recorded an error.
  return *first_error;
}

void Socket::SetDeadline(Clock::time_point deadline) {
  if (impl_) impl_->deadline = deadline;
}

Status Socket::WriteAll(std::string_view data) {
  if (!is_open()) return Error("write: use of closed network connection");
  if (data.empty()) return Status::Ok();
  bool done = false;
  boost::system::error_code result;
  // async_write finishes only when all bytes are sent or an error occurs, so the byte count is not
  // needed.
  asio::async_write(impl_->sock, asio::buffer(data.data(), data.size()),
                    [&](const boost::system::error_code& e, size_t) {
                      result = e;
                      done = true;
                    });
  auto end = impl_->waitIo(done);
  std::string prefix = impl_->ioPrefix("write");
  // Part of the data may already have been sent when a timeout or cancellation is reported.
  if (end == Impl::WaitEnd::kTimedOut) return prefixed(prefix, kTimeoutText);
  if (end == Impl::WaitEnd::kCanceled) {
    return prefixed(prefix, Error(Context::kCanceled));
  }
  if (result) return prefixed(prefix, systemText(result));
  return Status::Ok();
}

Status Socket::ReadExact(char* buf, size_t n) {
  if (!is_open()) return Error("read: use of closed network connection");
  if (n == 0) return Status::Ok();
  bool done = false;
  boost::system::error_code result;
  // Separates the two endings: of 8 bytes wanted, 0 received gives "EOF" and 3 received gives
  // "unexpected EOF".
  size_t got = 0;
  asio::async_read(impl_->sock, asio::buffer(buf, n),
                   [&](const boost::system::error_code& e, size_t count) {
                     result = e;
                     got = count;
                     done = true;
                   });
  auto end = impl_->waitIo(done);
  std::string prefix = impl_->ioPrefix("read");
  if (end == Impl::WaitEnd::kTimedOut) return prefixed(prefix, kTimeoutText);
  if (end == Impl::WaitEnd::kCanceled) {
    return prefixed(prefix, Error(Context::kCanceled));
  }
  if (result == asio::error::eof) {
    // The peer closed the connection: a plain end when nothing came, a cut-off
    // otherwise.
    return Error(got == 0 ? "EOF" : "unexpected EOF");
  }
  if (result) return prefixed(prefix, systemText(result));
  return Status::Ok();
}

// May be called repeatedly and on a moved-from socket. Impl stays in place, so later reads and
// writes find the socket closed and return an error.
void Socket::Close() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->sock.close(ignored);
}

bool Socket::is_open() const { return impl_ && impl_->sock.is_open(); }

Status MemoryByteStream::ReadExact(char* buf, size_t n) {
  size_t left = bytes_.size() - pos_;
  size_t take = std::min(n, left);
  if (take > 0) std::memcpy(buf, bytes_.data() + pos_, take);
  // The position moves even on a short read. With 5 bytes left and 8 asked for, 5 are copied and
  // "unexpected EOF" is returned; the next such call gives "EOF".
  pos_ += take;
  if (take == n) return Status::Ok();
  return Error(take == 0 ? "EOF" : "unexpected EOF");
}

}  // namespace velmora
