#ifndef VELMORA_NET_HTTPS_TRANSPORT_H_
#define VELMORA_NET_HTTPS_TRANSPORT_H_

// Between the HTTPS client's shared part (https_client.cpp: the request checks,
// the redirect and body rules, the outcome classification and the error texts)
// and its two transports (https_client_curl.cpp, https_client_windows.cpp),
// which hold only the calls into libcurl or WinHTTP. For those three files
// only.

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
    kComplete,  // the final reply and its body (up to the cap) were read
    kFailed,    // the transport failed; `reason` says how
    kCanceled,  // the caller's context ended
    kTimedOut,  // the total time limit passed (a transport that keeps it)
  };
  explicit TransferOutcome(size_t cap) : body(cap) {}
  End end = End::kFailed;
  std::string reason;  // the transport's text, for kFailed
  // Whether the header of the final reply (one that is not followed further)
  // had arrived: from then on a failure is a body-read failure.
  bool final_header = false;
  int status = 0;  // the final reply's status code, once its header arrived
  ReplyBody body;
};

// The redirect rules of both transports: at most `options.max_redirects`
// (none when zero or less), and from an https URL only to https URLs.
struct RedirectRules {
  int most = 0;
  bool https_only = false;
};
RedirectRules RedirectRulesFor(const HttpsClientOptions& options, bool https);

// Whether a reply with `status`, which has a Location header when
// `has_location`, is a redirect the rules follow. A transport that ends with
// such a reply did not follow it because its target was refused.
bool FollowsRedirect(const HttpsClientOptions& options, int status,
                     bool has_location);

// The error text of a redirect the transport refused to follow.
inline constexpr const char* kRedirectRefused =
    "redirect from https to http refused";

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
  // Sends `request`, which passed every check, to the parsed URL and reads the
  // reply, following redirects by `rules`. Ends early when `ctx` ends or the
  // total time limit passes.
  TransferOutcome Transfer(const Context& ctx, const HttpsRequest& request,
                           const RedirectRules& rules);

 private:
  struct Parsed;  // the transport's form of the parsed URL
  const HttpsClientOptions& options_;
  std::unique_ptr<Parsed> parsed_;
};

}  // namespace velmora

#endif  // VELMORA_NET_HTTPS_TRANSPORT_H_
