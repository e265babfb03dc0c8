#ifndef VELMORA_NET_HTTP_SERVER_H_
#define VELMORA_NET_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/http_message.h"

namespace velmora {

// Answers one request. `ctx` is cancelled when the client closes the connection
// while the handler runs, and when the server stops; handlers that block should
// observe it. Called on a thread of its own; several calls may run at once.
using HttpHandler =
    std::function<HttpResponse(const HttpRequest& request, const Context& ctx)>;

// Looks at a request before the handler does. Returns a reply to send instead
// of running the handler, or nullopt to let the request through.
// `listening_port` is the port the server actually listens on. Called on the
// connection's thread as soon as the header block is complete and its target
// parsed: before any "100 Continue" is sent and before the body is read, so
// `request.body` is always empty here. A refused request whose body has not
// been read yet gets the reply with "Connection: close" and its body is never
// read; one without a body keeps its connection.
using HttpGate = std::function<std::optional<HttpResponse>(
    const HttpRequest& request, uint16_t listening_port)>;

struct HttpServerOptions {
  // The header block of a request (request line and fields) must be complete
  // this long after its first byte arrived; otherwise the connection is closed
  // without a reply. One deadline for the whole block, however slowly the bytes
  // drip in.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // How long a connection may wait for the first byte of a request (the first
  // one or the next one on a kept-alive connection) before it is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(10)};
  // The body must have arrived completely this long after its header did.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  // A reply must be written completely within this time.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // A header block longer than this is answered with `header_too_large` (431).
  // The header block is the request line and every header field line, each
  // with its CRLF, up to and including the empty line that ends the block: with
  // the default, a block of 65536 bytes is served and one of 65537 is refused,
  // whether it arrives in one piece or in many.
  size_t max_header_bytes = 64 * 1024;
  // A body larger than this is answered with `body_too_large` (413); when the
  // Content-Length announces it, the body is never read.
  size_t max_body_bytes = 1024 * 1024;
  // Connections held at once. When all are held, a newcomer takes the slot of
  // one that holds it without making progress, which is closed at once
  // without a reply. Taken first: connections that have waited longer than
  // `slow_grace` for a request (kept-alive ones between requests, new ones
  // that have sent nothing, ones discarding input after a refusal), the
  // longest-waiting first; then headers and bodies older than `slow_grace`,
  // the slowest first (fewest bytes per second since the part began); then
  // everything younger, the oldest first, so that a flood which keeps coming
  // back uses up its own members before a fresh request of anyone else. A
  // waiting connection whose request has arrived unread is passed over. A
  // connection writing a reply keeps its slot while the reply goes out; one
  // whose client does not take it (nothing sent for `slow_grace`, or less
  // than `min_send_rate` per second on average once the reply is
  // `slow_grace` old) is taken with the slow headers and bodies, ranked by
  // its rate; one younger than that whose reply has not moved for a tenth of
  // a second is taken with the younger connections. Either is closed with a
  // reset so that the rest of its reply is dropped. Connections whose request
  // is with the gate or the handler keep their slots: when no other is left,
  // the newcomer (and every connection behind it in the listen queue) waits
  // until a slot can be had, and is closed if none could be had within
  // `idle_timeout`.
  size_t max_connections = 512;
  // While at least `paced_from` connections are held, the header of a request
  // must arrive at `min_header_rate` bytes per second or faster, averaged from
  // its first byte, and its body at `min_body_rate` or faster, averaged from
  // the end of the header (or from the "100 Continue"); each part is checked
  // from the end of its first `slow_grace` on, and a part that falls behind is
  // closed without a reply. So a byte every few seconds cannot hold a slot for
  // the header and body limits above once slots grow scarce. Likewise a
  // reply that the client does not take (see max_connections for when a
  // writer counts as stalled) is cut, so a client that asks for the page
  // and never reads cannot hold a slot for the write limit.
  //
  // The rates: the page and command-line clients write a header (well under
  // 2 KiB) and a body (a few hundred bytes) each in one go, and on loopback
  // they arrive within a millisecond; anything still arriving after a second
  // at under 1 KiB/s is a trickle, not a client. The body rate is the one at
  // which the largest body the server takes (1 MiB) fills about its 60 s
  // limit, so no body that keeps that pace is cut before the limit would
  // have cut it. Below `paced_from` (default: half of max_connections) a slow
  // client costs only its own thread, and keeps the full limits: a lone
  // client on a slow link is not punished for what a flood would do.
  std::optional<size_t> paced_from;
  size_t min_header_rate = 1024;
  size_t min_body_rate = 16 * 1024;
  // The page and the API replies are taken by a browser or a command-line
  // client as fast as they are written; on loopback a reply of megabytes is
  // gone in milliseconds. A client that takes less than this per second
  // reads nothing, or reads it a few bytes at a time.
  size_t min_send_rate = 16 * 1024;
  std::chrono::milliseconds slow_grace{std::chrono::seconds(1)};
  // Replies for the two limits; the status is forced to 431 and 413. Defaults:
  // the plain-text error replies "431 Request Header Fields Too Large" and "413
  // Request Entity Too Large".
  std::optional<HttpResponse> header_too_large;
  std::optional<HttpResponse> body_too_large;
  // Runs before the handler for every well-formed request; may be empty.
  HttpGate gate;
};

// A blocking HTTP/1.1 server, independent of any route: one thread per
// connection, persistent connections ("Connection: close" and HTTP/1.0 without
// keep-alive are honoured), each request's handler on a worker thread while the
// connection thread watches the socket so that a client going away cancels the
// handler's Context.
//
// A HEAD request gets the headers of the handler's reply without its body;
// "Expect: 100-continue" gets "100 Continue" before the body is read, once
// the gate has let the request through.
//
// A request is answered 400 (and the connection closed) when it cannot be
// parsed, when it carries both Content-Length and Transfer-Encoding, a
// Transfer-Encoding whose last coding is not chunked, more than one Host field
// or a path with a bad percent escape; 501 "Not Implemented" when its
// Transfer-Encoding applies a coding before chunked ("gzip, chunked": only
// exactly "chunked" is read); 431 when its header block exceeds
// max_header_bytes; 413 when its body exceeds max_body_bytes. Only
// HTTP/1.0 and HTTP/1.1 are read: a request line naming any other version
// ("HTTP/0.9", "HTTP/1.2", "HTTP/2.0") is answered 400 like any other request
// line that cannot be parsed. After 400, 413, 431 and 501 the server stops
// reading requests on that connection, half-closes it and discards what the
// client still sends for a short while so the reply is not lost to a reset.
// Nothing here sends an Access-Control-* header. A broken connection never
// raises SIGPIPE. A handler that throws gets its client the plain-text error
// reply "500 Internal Server Error".
//
// Listen, Serve and Stop may be called from different threads; Stop may be
// called at any time and more than once.
class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler, HttpServerOptions options = {});
  // Stops the server (see Stop) if it still runs.
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds a TCP listener on `host` (an IP address or a name that resolves to
  // one; the first address is used) and `port` (0 lets the system choose).
  // Returns the port actually bound, or an error such as "listen tcp
  // 127.0.0.1:17466: Address already in use". After a failure it may be
  // called again (with another port, say); after a success it fails with
  // "...: server already listening". REQUIRES: called before Serve.
  Result<uint16_t> Listen(const std::string& host, uint16_t port);

  // The port Listen bound, 0 before.
  uint16_t port() const;

  // Accepts and serves connections until Stop is called, then returns OK after
  // every connection is closed and every thread the server started has ended.
  // Returns an error when Listen has not succeeded or accepting fails for good.
  // Returns OK at once when Stop was already called.
  Status Serve();

  // Closes the listener and every connection, cancels the Context of every
  // running handler, and returns once every thread the server started has been
  // joined (so it waits for handlers to return). When Serve runs on another
  // thread, Serve has returned or is about to return when Stop returns.
  // REQUIRES: not called from a handler or the gate.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora

#endif  // VELMORA_NET_HTTP_SERVER_H_
