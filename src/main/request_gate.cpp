#include "main/request_gate.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/text.h"

namespace velmora {

namespace {

// `text` is exactly `name`, a colon and `port` (ASCII letter case ignored).
bool isNameAndPort(std::string_view text, std::string_view name,
                   uint16_t port) {
  std::string want(name);
  want += ':';
  want += std::to_string(port);
  return EqualFoldAscii(text, want);
}

// The names under which the page itself is reached. Anything else in Host is a
// name that some other site chose to point at this machine.
bool isLocalHost(std::string_view host, uint16_t port) {
  return isNameAndPort(host, "127.0.0.1", port) ||
         isNameAndPort(host, "localhost", port);
}

bool isLocalOrigin(std::string_view origin, uint16_t port) {
  return isNameAndPort(origin, "http://127.0.0.1", port) ||
         isNameAndPort(origin, "http://localhost", port);
}

// True when `path`, or the path a router that tidies paths would make of it
// ("//api/x", "/./api/x", "/a/../api/x"), lies under "/api/": such a variant
// must not slip past the checks below and still reach an API handler.
bool isApiPath(std::string_view path) {
  if (path.starts_with("/api/")) return true;
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(start, slash - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = slash + 1;
  }
  // "/api/" itself and everything below it; "/api" alone is a different path.
  bool trailing =
      path.ends_with("/") || path.ends_with("/.") || path.ends_with("/..");
  return !segments.empty() && segments[0] == "api" &&
         (segments.size() > 1 || trailing);
}

// The authority of an absolute-form target ("http://host:port/path"), which
// names the host the request is for in place of the Host field; nullopt for
// the usual origin-form target ("/path") and for "*".
std::optional<std::string_view> targetAuthority(std::string_view target) {
  size_t scheme_end = target.find("://");
  if (target.empty() || target.front() == '/' ||
      scheme_end == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = target.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

HttpResponse refusal() {
  return JsonResponse(
      403,
      JsonObject().Set("ok", false).Set("error", kRequestRefused).Encode());
}

}  // namespace

std::optional<HttpResponse> CheckLocalRequest(const HttpRequest& request,
                                              uint16_t port) {
  auto host = request.Header("Host");
  if (!host || !isLocalHost(*host, port)) return refusal();
  // A server goes by the host of an absolute-form target, whatever the Host
  // field says: both must name the page.
  auto authority = targetAuthority(request.target);
  if (authority && !isLocalHost(*authority, port)) return refusal();
  if (!isApiPath(request.path)) return std::nullopt;
  // Every copy of a field is checked, so a second, foreign one cannot hide
  // behind a first that passes.
  for (const auto& [name, value] : request.headers) {
    if (EqualFoldAscii(name, "Origin") && !isLocalOrigin(value, port)) {
      return refusal();
    }
    if (EqualFoldAscii(name, "Sec-Fetch-Site") && value != "same-origin" &&
        value != "none") {
      return refusal();
    }
  }
  return std::nullopt;
}

}  // namespace velmora
