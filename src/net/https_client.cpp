// The part of the HTTPS client that is the same on every platform: what a
// request must be before anything is sent, the redirect and body rules, and how
// the transport's outcome becomes the reply and its error text. The transports
// (https_client_curl.cpp, https_client_windows.cpp) make the system calls.

#include "net/https_client.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "net/http_message.h"
#include "net/https_transport.h"

namespace velmora {
namespace {

// The largest body both transports can send: WinHTTP takes its size as a
// 32-bit count.
constexpr uint64_t kMaxRequestBodyBytes = UINT32_MAX;

HttpsReply failed(HttpsFailure failure, Error error, int status = 0) {
  HttpsReply reply;
  reply.failure = failure;
  reply.error = std::move(error);
  reply.status = status;
  return reply;
}

// The URL as shown in error texts: any password in it replaced by "xxxxx".
// Works on the text as given, so that a URL that does not parse is masked too.
std::string maskedURL(const std::string& raw) {
  size_t scheme_end = raw.find("://");
  if (scheme_end == std::string::npos) return raw;
  size_t authority = scheme_end + 3;
  size_t authority_end = raw.find_first_of("/?#", authority);
  if (authority_end == std::string::npos) authority_end = raw.size();
  size_t at = raw.rfind('@', authority_end);
  if (at == std::string::npos || at < authority) return raw;
  size_t colon = raw.find(':', authority);
  if (colon == std::string::npos || colon > at) return raw;
  return raw.substr(0, colon + 1) + "xxxxx" + raw.substr(at);
}

// The scheme of `url` in lower case ("scheme://" with a letter first, then
// letters, digits, "+", "-" or "."), or nullopt when it has none. Only a
// scheme followed by "//" counts, so that "localhost:8080/x" (a typed server
// address without its scheme) is a URL that does not parse, not one with the
// unsupported scheme "localhost".
std::optional<std::string> urlScheme(std::string_view url) {
  auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0 || !letter(url[0])) {
    return std::nullopt;
  }
  std::string_view scheme = url.substr(0, colon);
  for (char c : scheme) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' &&
        c != '.') {
      return std::nullopt;
    }
  }
  return ToLower(scheme);
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// Whether `text` is a dotted IPv4 address: four decimal numbers of at most
// 255, with no sign and at most three digits each.
bool isIPv4(std::string_view text) {
  int parts = 0;
  while (parts < 4) {
    size_t digits = 0;
    int value = 0;
    while (digits < text.size() && digits < 4 && text[digits] >= '0' &&
           text[digits] <= '9') {
      value = value * 10 + (text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    text.remove_prefix(digits);
    if (++parts < 4) {
      if (!text.starts_with('.')) return false;
      text.remove_prefix(1);
    }
  }
  return text.empty();
}

// Whether `text` is an IPv6 address (RFC 4291, 2.2): eight groups of one to
// four hex digits separated by ":", one run of them written "::" at most, the
// last two perhaps as a dotted IPv4 address.
bool isIPv6(std::string_view text) {
  int groups = 0;
  bool elided = false;
  if (text.starts_with("::")) {
    elided = true;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    size_t end = text.find(':');
    std::string_view group = text.substr(0, end);
    if (end == std::string_view::npos && group.find('.') != group.npos) {
      if (!isIPv4(group)) return false;
      groups += 2;
      break;
    }
    if (group.empty() || group.size() > 4 ||
        !std::all_of(group.begin(), group.end(), isHexDigit)) {
      return false;
    }
    ++groups;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
    if (text.starts_with(':')) {
      if (elided) return false;
      elided = true;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return false;  // a single ":" at the end
    }
  }
  return elided ? groups < 8 : groups == 8;
}

bool isLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// Whether `c` may stand in a host name as written in a URL: a letter, a digit,
// "-", ".", "_", "~", "%" of an escape, and any byte of a UTF-8 sequence (an
// international name, which the transport encodes). libcurl refuses a host
// name holding any of RFC 3986's sub-delims ("!$&'()*+,;="), so they are
// refused here too rather than left to WinHttpCrackUrl.
bool isHostNameByte(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || isLetterOrDigit(c)) return true;
  return std::string_view("-._~%").find(c) != std::string_view::npos;
}

// Whether `c` may stand in the zone of an IPv6 literal ("%25eth0"): RFC
// 3986's unreserved and sub-delims characters, "%" and UTF-8 bytes.
bool isZoneByte(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || isLetterOrDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// The failures of one request, with their texts.
class Failures {
 public:
  explicit Failures(const HttpsRequest& request)
      : request_(request), shown_(maskedURL(request.url)) {}

  // "parse "URL": REASON".
  HttpsReply BadRequest(std::string_view reason) const {
    return failed(HttpsFailure::kBadRequest,
                  Error("parse \"" + shown_ + "\": " + std::string(reason)));
  }
  // "METHOD "URL": CAUSE", with `cause` attached.
  HttpsReply NoReply(const Error& cause) const {
    return failed(
        HttpsFailure::kNoReply,
        Error::Wrap(request_.method + " \"" + shown_ + "\": %w", cause));
  }

 private:
  const HttpsRequest& request_;
  std::string shown_;
};

// The checks a request passes before anything is sent: a URL with the http or
// https scheme, of sound syntax, that the transport can parse, a method that is
// a token, header names that are tokens and values without control bytes, a
// body the transports can send. The failed reply, or nullopt when the request
// may go.
std::optional<HttpsReply> checkRequest(const HttpsRequest& request,
                                       const std::optional<std::string>& scheme,
                                       const Failures& fail,
                                       HttpsTransport& transport) {
  if (!scheme) return fail.BadRequest("missing scheme");
  if (*scheme != "http" && *scheme != "https") {
    return fail.NoReply(
        Error("unsupported protocol scheme \"" + *scheme + "\""));
  }
  if (std::string why = UrlSyntaxError(request.url); !why.empty()) {
    return fail.BadRequest(why);
  }
  if (std::string why = transport.Parse(request.url); !why.empty()) {
    return fail.BadRequest(why);
  }
  if (!IsHttpToken(request.method)) {
    return fail.NoReply(Error("invalid method \"" + request.method + "\""));
  }
  for (const auto& [name, value] : request.headers) {
    if (!IsHttpToken(name)) {
      return fail.NoReply(Error("invalid header field name \"" + name + "\""));
    }
    if (!IsHttpHeaderValue(value)) {
      return fail.NoReply(
          Error("invalid header field value for \"" + name + "\""));
    }
  }
  if (request.body && request.body->size() > kMaxRequestBodyBytes) {
    return fail.NoReply(
        Error(Format("request body larger than %d bytes",
                     static_cast<int64_t>(kMaxRequestBodyBytes))));
  }
  return std::nullopt;
}

// The reply for how the transfer ended.
HttpsReply classify(const Context& ctx, const HttpsClientOptions& options,
                    const Failures& fail, TransferOutcome outcome) {
  Error cause;
  switch (outcome.end) {
    case TransferOutcome::End::kComplete: {
      HttpsReply reply;
      reply.status = outcome.status;
      reply.body_capped = outcome.body.capped();
      reply.body = std::move(outcome.body.bytes());
      return reply;
    }
    case TransferOutcome::End::kFailed:
      cause = Error(outcome.reason);
      break;
    case TransferOutcome::End::kCanceled: {
      Status err = ctx.Err();
      cause = err.ok() ? Error(Context::kCanceled) : err.error();
      break;
    }
    case TransferOutcome::End::kTimedOut:
      cause = Error(Format("no complete reply within the time limit of %d ms",
                           options.total_timeout.count()));
      break;
  }
  if (outcome.final_header) {
    return failed(HttpsFailure::kBodyRead, cause, outcome.status);
  }
  return fail.NoReply(cause);
}

// Whether the reference begins with a scheme (RFC 3986: a letter, then
// letters, digits, "+", "-" or ".", then ":"), so that "javascript:x" and
// "mailto:x" stand for themselves rather than for a path named so.
bool hasScheme(std::string_view ref) {
  size_t colon = ref.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (!letter(ref[0])) return false;
  for (char c : ref.substr(0, colon)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' &&
        c != '.') {
      return false;
    }
  }
  return true;
}

// The path with its "." and ".." segments removed (RFC 3986, 5.2.4).
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', 1);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// `tail` (the path and query of a reference) with the bytes a URL cannot hold
// written as escapes, the way libcurl writes them when it follows a
// reference: a space as "%20" in the path and "+" in the query, a byte of
// 0x80 and above as "%hh". Control bytes stay, so that the syntax check
// refuses them, as libcurl does.
std::string escapeTail(std::string_view tail) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool query = false;
  for (char c : tail) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '?') query = true;
    if (c == ' ') {
      out += query ? "+" : "%20";
    } else if (byte >= 0x80) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// `ref` with its path and query escaped by escapeTail; its scheme and
// authority, if any, as they are (a space there is refused by the syntax
// check, as libcurl refuses it).
std::string escapeReference(std::string_view ref) {
  size_t tail = 0;
  if (size_t colon = ref.find(':');
      hasScheme(ref) && ref.substr(colon + 1).starts_with("//")) {
    tail = ref.find_first_of("/?#", colon + 3);
  } else if (hasScheme(ref)) {
    return std::string(ref);  // "javascript:...": refused for its scheme
  } else if (ref.starts_with("//")) {
    tail = ref.find_first_of("/?#", 2);
  }
  if (tail == std::string_view::npos) return std::string(ref);
  return std::string(ref.substr(0, tail)) + escapeTail(ref.substr(tail));
}

// Whether a redirect from `from` to `to` stays within the origin of the
// request's first URL: the same scheme, host and port, or that origin's host
// over https (on the same port, or 443 for http's 80), and never from https
// back to http.
bool withinOrigin(const UrlOrigin& first, const UrlOrigin& from,
                  const UrlOrigin& to) {
  if (!EqualFoldAscii(first.host, to.host)) return false;
  if (from.scheme == "https" && to.scheme != "https") return false;
  if (to.scheme == first.scheme) return to.port == first.port;
  return first.scheme == "http" && to.scheme == "https" &&
         (to.port == first.port || (first.port == 80 && to.port == 443));
}

bool sameOrigin(const UrlOrigin& a, const UrlOrigin& b) {
  return a.scheme == b.scheme && EqualFoldAscii(a.host, b.host) &&
         a.port == b.port;
}

// The failed reply for a redirect to `target` that is not followed.
HttpsReply refusedRedirect(const Failures& fail, const std::string& target,
                           std::string_view why) {
  std::string shown = maskedURL(target);
  HttpsReply reply = fail.NoReply(
      Error("redirect to \"" + shown + "\" refused: " + std::string(why)));
  reply.refused_redirect = shown;
  return reply;
}

// The request that follows a redirect with `status` to `to`.
HttpsRequest redirected(HttpsRequest request, int status,
                        const UrlOrigin& first, const UrlOrigin& to) {
  bool to_get = (status == 303 && request.method != "HEAD") ||
                ((status == 301 || status == 302) && request.method == "POST");
  std::erase_if(request.headers, [&](const auto& header) {
    const std::string& name = header.first;
    if (to_get && (EqualFoldAscii(name, "Content-Type") ||
                   EqualFoldAscii(name, "Content-Length"))) {
      return true;
    }
    return EqualFoldAscii(name, "Authorization") && !sameOrigin(first, to);
  });
  if (to_get) {
    request.method = "GET";
    request.body.reset();
  }
  return request;
}

// Makes `hop` the request that follows the redirect `outcome` and has the
// transport parse its URL; or, when the target is no http or https URL, one
// of unsound syntax or one outside the origin of `first`, gives the failed
// reply, naming the target and why, and sends nothing.
std::optional<HttpsReply> followRedirect(HttpsTransport& transport,
                                         const Failures& fail,
                                         const UrlOrigin& first,
                                         const TransferOutcome& outcome,
                                         HttpsRequest& hop) {
  const UrlOrigin from = transport.Origin();
  std::string target = transport.Resolve(outcome.location);
  // A target the transport cannot resolve is named as the shared reading has
  // it, so that both transports name it alike and say why.
  std::string named =
      target.empty() ? ResolveReference(hop.url, outcome.location) : target;
  if (named.empty()) named = outcome.location;
  std::optional<std::string> target_scheme = urlScheme(named);
  std::string why;
  if (!target_scheme ||
      (*target_scheme != "http" && *target_scheme != "https")) {
    why = "it is not an http or https URL";
  }
  // The same checks as for the request's own URL, with the same reasons.
  if (why.empty()) why = UrlSyntaxError(named);
  if (why.empty()) why = transport.Parse(named);
  if (why.empty() && target.empty()) {
    why = "it cannot be resolved against the URL of the request";
  }
  if (!why.empty()) return refusedRedirect(fail, named, why);
  const UrlOrigin to = transport.Origin();
  if (!withinOrigin(first, from, to)) {
    return refusedRedirect(
        fail, target,
        Format("scheme \"%s\", host \"%s\", port %d is outside the origin "
               "of the request",
               to.scheme, to.host, int64_t{to.port}));
  }
  hop = redirected(std::move(hop), outcome.status, first, to);
  hop.url = target;  // what the next Location is read against
  return std::nullopt;
}
}  // namespace

bool ReplyBody::Add(std::string_view data) {
  if (cap_ == 0 || bytes_.size() + data.size() <= cap_) {
    bytes_.append(data);
    return true;
  }
  bytes_.append(data.substr(0, cap_ - bytes_.size()));
  capped_ = true;
  return false;
}

bool FollowsRedirect(const HttpsClientOptions& options, int status,
                     bool has_location) {
  return options.max_redirects > 0 && status >= 300 && status < 400 &&
         has_location;
}

// libcurl refuses what this refuses, while WinHttpCrackUrl takes several of
// them apart in its own way (a host "[" for "http://[::1/x", a port 8 for
// ":8a") and the exchange then fails somewhere else or goes elsewhere.
std::string UrlSyntaxError(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "missing scheme";
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return "invalid control character in URL";
    }
    if (c == ' ') return "invalid character \" \" in URL";
  }
  size_t start = scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end - start);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (authority.substr(0, at).find('@') != std::string_view::npos) {
      return "invalid userinfo";
    }
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    std::string_view address = authority.substr(1, close - 1);
    // A zone ("%25eth0", or "%eth0" as libcurl takes it too).
    size_t zone = address.find('%');
    for (char c :
         address.substr(zone == address.npos ? address.size() : zone)) {
      if (!isZoneByte(c)) return "invalid IPv6 zone in host";
    }
    if (!isIPv6(address.substr(0, zone))) {
      return "invalid IPv6 address \"" + std::string(address) + "\" in host";
    }
    port = authority.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) {
      return "invalid port \"" + std::string(port) + "\" after host";
    }
  } else {
    size_t colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (host.empty()) return "missing host";
    for (char c : host) {
      if (!isHostNameByte(c)) {
        return "invalid character \"" + std::string(1, c) + "\" in host name";
      }
    }
    if (colon != std::string_view::npos) port = authority.substr(colon);
  }
  if (port.empty()) return "";
  // ":" alone means the scheme's default port.
  int number = 0;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9' || number > 65535) {
      return "invalid port \"" + std::string(port) + "\" after host";
    }
    number = number * 10 + (c - '0');
  }
  if (number > 65535) {
    return "invalid port \"" + std::string(port) + "\" after host";
  }
  return "";
}

std::string ResolveReference(const std::string& base, const std::string& ref) {
  size_t colon = base.find("://");
  if (colon == std::string::npos) return "";
  std::string scheme = base.substr(0, colon);
  size_t authority_end = base.find_first_of("/?#", colon + 3);
  if (authority_end == std::string::npos) authority_end = base.size();
  std::string origin = base.substr(0, authority_end);
  // A reference names a fragment only after "#", which is never sent.
  std::string target = escapeReference(ref.substr(0, ref.find('#')));
  if (hasScheme(target)) return target;
  if (target.starts_with("//")) return scheme + ":" + target;
  size_t path_end = base.find_first_of("?#", authority_end);
  if (path_end == std::string::npos) path_end = base.size();
  std::string base_path = base.substr(authority_end, path_end - authority_end);
  if (base_path.empty()) base_path = "/";
  if (target.empty()) return base.substr(0, base.find('#'));
  if (target[0] == '?') return origin + base_path + target;
  size_t query = target.find('?');
  std::string path = target.substr(0, query);
  std::string rest = query == std::string::npos ? "" : target.substr(query);
  if (!path.starts_with('/')) {
    path = base_path.substr(0, base_path.rfind('/') + 1) + path;
  }
  return origin + removeDotSegments(path) + rest;
}

HttpsClient::HttpsClient(HttpsClientOptions options) : options_(options) {}

HttpsReply HttpsClient::Do(const Context& ctx,
                           const HttpsRequest& request) const {
  Failures fail(request);
  HttpsTransport transport(options_);
  if (std::string why = transport.Unusable(); !why.empty()) {
    return fail.NoReply(Error(why));
  }
  std::optional<std::string> scheme = urlScheme(request.url);
  if (std::optional<HttpsReply> refused =
          checkRequest(request, scheme, fail, transport)) {
    return *std::move(refused);
  }
  if (Status alive = ctx.Err(); !alive.ok()) return fail.NoReply(alive.error());

  std::optional<Context::Clock::time_point> deadline;
  if (options_.total_timeout.count() > 0) {
    deadline = Context::Clock::now() + options_.total_timeout;
  }
  const UrlOrigin first = transport.Origin();
  HttpsRequest hop = request;
  for (int redirects = 0;; ++redirects) {
    std::chrono::milliseconds time_left{0};
    if (deadline) {
      time_left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - Context::Clock::now());
      if (time_left.count() <= 0) {
        TransferOutcome late(0);
        late.end = TransferOutcome::End::kTimedOut;
        return classify(ctx, options_, fail, std::move(late));
      }
    }
    TransferOutcome outcome = transport.Transfer(ctx, hop, time_left);
    if (outcome.end != TransferOutcome::End::kComplete ||
        !FollowsRedirect(options_, outcome.status, !outcome.location.empty())) {
      return classify(ctx, options_, fail, std::move(outcome));
    }
    if (redirects >= options_.max_redirects) {
      return fail.NoReply(Error(Format("stopped after %d redirects",
                                       int64_t{options_.max_redirects})));
    }
    if (std::optional<HttpsReply> refused =
            followRedirect(transport, fail, first, outcome, hop)) {
      return *std::move(refused);
    }
  }
}

}  // namespace velmora
