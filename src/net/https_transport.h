#ifndef VELMORA_NET_HTTPS_TRANSPORT_H_
#define VELMORA_NET_HTTPS_TRANSPORT_H_

// Between the HTTPS client's shared part (https_client.cpp: the request checks,
// the redirect and body rules, the outcome classification and the error texts)
// and its two transports (https_client_curl.cpp, https_client_windows.cpp),
// which hold only the calls into libcurl or WinHTTP. For those three files
// only.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "net/https_client.h"

namespace velmora {

// The reply body as it is read, kept up to a cap.
class ReplyBody {
 public:
  explicit ReplyBody(size_t cap) : cap_(cap) {}
  // Appends `data`, keeping at most the cap (0: no cap). False once the reply
  // goes on past the cap: the exchange should end there, since what follows
  // is neither read nor kept.
  bool Add(std::string_view data);
  bool capped() const { return capped_; }
  std::string& bytes() { return bytes_; }

 private:
  size_t cap_;
  std::string bytes_;
  bool capped_ = false;
};

// How one transfer ended, as the transport saw it.
struct TransferOutcome {
  enum class End {
    kComplete,  // a reply and its body (up to the cap) were read
    kFailed,    // the transport failed; `reason` says how
    kCanceled,  // the caller's context ended
    kTimedOut,  // the time limit passed (a transport that keeps it)
  };
  explicit TransferOutcome(size_t cap) : body(cap) {}
  End end = End::kFailed;
  std::string reason;  // the transport's text, for kFailed
  // Whether the header of a final reply (one that FollowsRedirect does not
  // take for a redirect) had arrived: from then on a failure is a body-read
  // failure.
  bool final_header = false;
  int status = 0;  // the reply's status code, once its header arrived
  // The reply's Location header as sent, trimmed; "" when it has none.
  std::string location;
  ReplyBody body;
};

// Whether a reply with `status`, which has a Location header when
// `has_location`, is a redirect that the client follows (or refuses to
// follow): never when `options.max_redirects` is zero or less.
bool FollowsRedirect(const HttpsClientOptions& options, int status,
                     bool has_location);

// Where a URL leads: its scheme in lower case, its host as the transport
// parsed it and its port, the scheme's default port when none is written.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  int port = 0;
};

// The absolute URL that the reference `ref` (a Location header) stands for
// when read from the absolute URL `base`, by the rules of RFC 3986: a URL
// with a scheme stands for itself, "//authority..." takes the scheme of
// `base`, anything else its scheme and authority, with the path resolved and
// its dot segments removed. Like libcurl, it writes a space in the path of
// `ref` as "%20", one in its query as "+" and a byte of 0x80 and above as
// "%hh"; control bytes stay (the syntax check refuses them, as libcurl
// does). "" when `base` has no scheme.
std::string ResolveReference(const std::string& base, const std::string& ref);

// Why `url` cannot be a URL to send a request to, as the shared check of
// both transports has it ("invalid character \"!\" in host name", ...); ""
// when its syntax is sound. Every URL a transport parses has passed it, the
// first of an exchange and every redirect target, so that the transports
// agree on what does not parse.
std::string UrlSyntaxError(std::string_view url);

// One exchange of the platform's transport. Each transport file defines it.
class HttpsTransport {
 public:
  explicit HttpsTransport(const HttpsClientOptions& options);
  ~HttpsTransport();
  HttpsTransport(const HttpsTransport&) = delete;
  HttpsTransport& operator=(const HttpsTransport&) = delete;

  // Why this transport cannot make an exchange with these options at all (its
  // library does not load, an option it cannot honour); empty when it can.
  std::string Unusable() const;
  // Parses `url`, whose scheme is http or https; the parser's reason when it
  // does not parse, empty when it does.
  std::string Parse(const std::string& url);
  // The origin of the URL that Parse last parsed, as this transport would
  // connect to it.
  UrlOrigin Origin() const;
  // The absolute URL that `location`, a Location header of a reply to the
  // parsed URL, leads to; "" when none can be made of it.
  std::string Resolve(const std::string& location) const;
  // Sends `request`, which passed every check, to the parsed URL and reads
  // the reply. Never follows a redirect itself: a redirect's status and
  // Location come back as the outcome. Ends early when `ctx` ends or
  // `time_left` (zero: no limit) passes.
  TransferOutcome Transfer(const Context& ctx, const HttpsRequest& request,
                           std::chrono::milliseconds time_left);

 private:
  struct Parsed;  // the transport's form of the parsed URL
  const HttpsClientOptions& options_;
  std::unique_ptr<Parsed> parsed_;
};

}  // namespace velmora

#endif  // VELMORA_NET_HTTPS_TRANSPORT_H_
