#ifndef VELMORA_NET_HTTPS_CLIENT_H_
#define VELMORA_NET_HTTPS_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora {

// One request of the service client.
struct HttpsRequest {
  std::string method;  // sent as given ("POST", "GET", ...)
  std::string url;     // absolute http:// or https:// URL
  // Header lines to send, in order. A header given here replaces the
  // transport's own header of that name.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: the request has no body
};

// Why an exchange failed.
enum class HttpsFailure {
  kNone,        // a reply arrived and its body was read (perhaps up to the cap)
  kBadRequest,  // the request could not be built (the URL does not parse)
  kNoReply,     // no reply: connection, name, certificate, time limit, cancel
  kBodyRead,    // the reply's header arrived but reading its body failed
};

// The outcome of one exchange.
struct HttpsReply {
  HttpsFailure failure = HttpsFailure::kNone;
  Error error;     // set unless failure is kNone
  int status = 0;  // the final reply's status code; 0 without a reply
  // The reply body as read: at most HttpsClientOptions::max_body_bytes. What
  // follows the cap is neither read nor kept.
  std::string body;
  bool body_capped = false;  // true when the reply went on past the cap
  // With kNoReply: the absolute URL of a redirect that was refused because it
  // leads out of the first URL's origin (any password masked as "xxxxx");
  // nothing was sent there. "" otherwise.
  std::string refused_redirect;
};

struct HttpsClientOptions {
  // Total time limit of one exchange: connecting, sending, waiting, redirects
  // and reading the body all count. Zero means no limit of its own (the
  // caller's context still applies).
  std::chrono::milliseconds total_timeout{0};
  // Most bytes of a reply body kept; zero means no cap.
  size_t max_body_bytes = 0;
  // Most redirects followed in one exchange.
  int max_redirects = 10;
  // A PEM file of the certificate authorities to trust instead of the
  // system's store (tests, private deployments); empty: the system's store.
  // Certificate and host-name checks stay on either way.
  std::string ca_file = {};
};

// The HTTPS transport of the service client: libcurl on Linux and macOS,
// WinHTTP on Windows, with the same checks and texts on both
// (https_client.cpp). Certificate and host-name checks are always on; proxies
// come from the environment the way the platform's client takes them; no
// cookies are kept. Each exchange is independent. Safe to use from several
// threads at once.
//
// Redirects (a 3xx reply with a Location) are followed by this client itself,
// at most max_redirects of them, and only within the origin of the request's
// URL: to the same scheme, host and port (a port not written is the scheme's
// default), or from an http URL to the same host over https on the same port
// (http's default port 80 counting as https's default 443). Once on https a
// redirect never leads back to http. Any other target ends the exchange before
// anything is sent there. 303, and 301 and 302 after a POST, turn the request
// into a GET without a body, as browsers do; 307 and 308 repeat it as it was.
// "Authorization" goes only to the exact origin of the first URL.
class HttpsClient {
 public:
  explicit HttpsClient(HttpsClientOptions options = {});

  const HttpsClientOptions& options() const { return options_; }

  // Sends `request` and reads the reply. Returns within about 100 ms when `ctx`
  // ends. Failures come back in the reply's `failure` and `error`, any password
  // in the URL masked as "xxxxx":
  // - kBadRequest with "parse \"URL\": REASON" when the URL has no scheme
  //   ("missing scheme") or the transport cannot parse it;
  // - kNoReply with "METHOD \"URL\": REASON", REASON being the transport's
  //   text, or the context's error ("context canceled", "context deadline
  //   exceeded") attached as the cause;
  // - kNoReply with "METHOD \"URL\": redirect to \"TARGET\" refused: scheme
  //   \"S\", host \"H\", port P is outside the origin of the request" and
  //   `refused_redirect` set, for a redirect out of the origin (a Location
  //   that cannot be made a URL is named as sent), and with "stopped after N
  //   redirects" past max_redirects;
  // - kBodyRead with the status code and the transport's or the context's
  //   error.
  // Nothing is sent (kNoReply) for a scheme other than http and https
  // ("unsupported protocol scheme \"SCHEME\""), a method that is not an HTTP
  // token ("invalid method \"METHOD\""), a header whose name is not a token
  // ("invalid header field name \"NAME\"") or whose value holds a control byte
  // other than tab ("invalid header field value for \"NAME\""), or a body of
  // 4 GiB or more. Never throws.
  HttpsReply Do(const Context& ctx, const HttpsRequest& request) const;

 private:
  HttpsClientOptions options_;
};

}  // namespace velmora

#endif  // VELMORA_NET_HTTPS_CLIENT_H_
