#ifndef VELMORA_NET_HTTP_MESSAGE_H_
#define VELMORA_NET_HTTP_MESSAGE_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The HTTP/1.1 message layer of the loopback server: requests read from bytes,
// replies written to bytes, and the rules for targets and header fields. No
// socket and no clock here; the server's connection code (http_server.cpp)
// moves the bytes.

namespace velmora {

// The value of the first of `fields` named `name`, letter case aside (ASCII:
// header names are tokens), or nullopt when none is.
std::optional<std::string> FindHeaderField(
    const std::vector<std::pair<std::string, std::string>>& fields,
    std::string_view name);

// True when `text` is one HTTP token (a header name, a method): at least one
// byte, each a letter, a digit or one of !#$%&'*+-.^_`|~.
bool IsHttpToken(std::string_view text);

// True when `value` may stand in a header line as it is: no control byte other
// than tab, no DEL. A line feed in a value would start a header line of the
// sender's choosing.
bool IsHttpHeaderValue(std::string_view value);

// The token of an "Authorization" header of the form "Bearer <token>" (scheme
// matched without regard to case, white space around both trimmed); "" for any
// other form.
std::string BearerToken(std::string_view authorization);

// One HTTP request as the server read it. Plain data, owned by the caller.
struct HttpRequest {
  // The method exactly as sent ("POST", "post" and "PATCH" are three methods).
  std::string method;
  // The request target exactly as sent: "/api/local/scan?x=1".
  std::string target;
  // The percent-decoded path of the target ("/a b" for "/a%20b?x"). For an
  // absolute-form target ("http://host/p") the path part alone; "*" for "*".
  std::string path;
  // The query as sent, without the "?" ("" when there is none).
  std::string raw_query;
  // The query decoded form-style ("+" is a space), pairs in the order sent. A
  // pair with a bad percent escape or a ";" is left out; a key without "=" has
  // value "".
  std::vector<std::pair<std::string, std::string>> query;
  // Header fields in the order sent, names and values as sent (values without
  // the white space around them).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header named `name` (ASCII letter case ignored), or
  // nullopt when there is none.
  std::optional<std::string> Header(std::string_view name) const;
  // How many header fields are named `name` (ASCII letter case ignored).
  size_t HeaderCount(std::string_view name) const;
  // The decoded value of the first query pair whose decoded key is exactly
  // `key`, or nullopt.
  std::optional<std::string> Query(std::string_view key) const;
};

// One reply. The server adds Content-Length and, when the connection is to
// close, "Connection: close"; any Content-Length, Transfer-Encoding, Connection
// or Access-Control-* header set here is dropped, and CR, LF or NUL inside a
// header value is replaced by a space.
struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, nothing is sent: the connection is closed as if the server had
  // gone away mid-request (the stand-in service uses it to play that fault).
  bool drop_connection = false;

  // Replaces every header named `name` (ASCII letter case ignored) by one
  // field.
  void SetHeader(std::string name, std::string value);
  // The first header value named `name` (ASCII letter case ignored), or
  // nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

// A JSON reply: `json` (already encoded) as the body, "Content-Type:
// application/json; charset=utf-8" and "Cache-Control: no-store".
HttpResponse JsonResponse(int status, std::string json);
// A plain-text reply: `text` exactly as the body, "Content-Type: text/plain;
// charset=utf-8".
HttpResponse TextResponse(int status, std::string text);
// The usual plain-text error reply: "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and `text` followed by one line feed as the
// body (PlainTextError(404, "404 page not found") sends "404 page not
// found\n").
HttpResponse PlainTextError(int status, std::string_view text);

// Fills `request.path`, `raw_query` and `query` from `request.target`.
// Accepts the origin form ("/p?q"), the absolute form ("http://host/p?q", the
// scheme http or https in any letter case) and "*". Returns false for any
// other target and for a path holding a "%" not followed by two hex digits.
bool ParseRequestTarget(HttpRequest& request);

// True when the request asks for "100 Continue" before it sends its body.
bool ExpectsContinue(const HttpRequest& request);

// How a reply is framed for the connection it goes out on.
struct ReplyFraming {
  // False: the reply says "Connection: close".
  bool keep_alive = false;
  // An HTTP/1.0 client that asked to keep the connection must be told it is
  // kept: the reply says "Connection: keep-alive".
  bool announce_keep_alive = false;
  // A reply to HEAD: the headers of `response` without its body.
  bool head = false;
};

// The bytes of `response` on the wire: an HTTP/1.1 status line, the fields of
// `response` that are tokens and not the server's own (Content-Length,
// Transfer-Encoding, Connection, Access-Control-*; ASCII letter case ignored)
// with CR, LF and NUL in values replaced by spaces, the Connection field
// `framing` asks for, Content-Length (except for 204 and 304, which never
// carry a body), the empty line and the body. A status outside 200..999 is
// sent as 500.
std::string SerializeResponse(const HttpResponse& response,
                              const ReplyFraming& framing);

// Where reading a request stands after the bytes offered so far.
enum class ParseOutcome {
  // Offer the bytes left unused again, with more behind them.
  kNeedMore,
  // The part asked for (the header block, or the body) is complete.
  kDone,
  // The header block is longer than the limit.
  kHeaderTooLarge,
  // The body is, or is announced to be, longer than the limit.
  kBodyTooLarge,
  // Not a request this server reads: a bad request line (any version other
  // than HTTP/1.0 and HTTP/1.1 included), a bad field, both Content-Length and
  // Transfer-Encoding, a Transfer-Encoding whose last coding is not chunked
  // (or that names chunked twice, gives it parameters or lists nothing), more
  // than one Host field, a bad chunk.
  kMalformed,
  // A Transfer-Encoding that ends in chunked but applies another coding first
  // ("gzip, chunked"): the end of the body is known, but this server decodes
  // no coding except chunked, so the body is not read. Answered 501.
  kNotImplemented,
};

struct ParseStep {
  ParseOutcome outcome = ParseOutcome::kNeedMore;
  // How many of the offered bytes were used; the caller drops them and offers
  // what follows them next time.
  size_t used = 0;
};

// Reads one request from the bytes of a connection as they arrive, first its
// header block, then its body. Every header field is kept where it was sent,
// the method and target exactly as sent; trailer fields of a chunked body are
// dropped.
//
// The header block is the request line and every header field line, each with
// its CRLF, up to and including the empty line that ends the block. It may be
// `max_header_bytes` long and no longer, counted over everything offered for
// this request however it was split: the parser never looks past the limit.
class HttpRequestParser {
 public:
  HttpRequestParser(size_t max_header_bytes, size_t max_body_bytes);
  ~HttpRequestParser();
  HttpRequestParser(const HttpRequestParser&) = delete;
  HttpRequestParser& operator=(const HttpRequestParser&) = delete;

  // Reads the header block from the start of `bytes`. kDone once the block is
  // complete and its framing unambiguous: no Transfer-Encoding, or
  // Transfer-Encoding fields that together say exactly "chunked" (letter case
  // and white space around it aside). The bytes after the block are left
  // unused. REQUIRES: the header block is not complete yet.
  ParseStep PutHeader(std::string_view bytes);

  // Reads the body from the start of `bytes` (nothing to read when
  // BodyDone()). kDone once the body is complete; bytes after it (the next
  // request) are left unused. REQUIRES: PutHeader returned kDone.
  ParseStep PutBody(std::string_view bytes);

  // True once the whole request, body included, has been read.
  bool BodyDone() const;
  // How the reply to this request is framed, as the request asks: kept alive
  // (HTTP/1.1 unless "Connection: close", HTTP/1.0 only with "Connection:
  // keep-alive"), and whether it answers HEAD. REQUIRES: PutHeader returned
  // kDone.
  ReplyFraming Framing() const;

  // The request read so far; the caller may move from it once BodyDone().
  HttpRequest& request();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  size_t max_header_bytes_;
  // What the parser has used of the header block so far.
  size_t header_used_ = 0;
};

}  // namespace velmora

#endif  // VELMORA_NET_HTTP_MESSAGE_H_
