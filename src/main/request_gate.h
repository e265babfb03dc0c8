#ifndef VELMORA_MAIN_REQUEST_GATE_H_
#define VELMORA_MAIN_REQUEST_GATE_H_

#include <cstdint>
#include <optional>

#include "net/http_server.h"

namespace velmora {

// The message of the reply that refuses a request.
inline constexpr const char* kRequestRefused =
    "yêu cầu bị từ chối: chỉ trang cục bộ mới được gọi API này";

// Decides whether a request may reach the local API, so that a page on another
// site can neither drive it (cross-site form posts need no preflight) nor read
// from it after pointing its own host name at the loopback address (DNS
// rebinding). `port` is the port the server actually listens on (P below).
//
// Refuses, for every path, a request whose Host header is missing or is not
// exactly "127.0.0.1:P" or "localhost:P" (ASCII letter case ignored), and one
// whose target is in absolute form ("http://HOST/path") with any other HOST,
// since a server goes by that host instead of the Host header. On paths under
// "/api/", also refuses a request whose Origin header is present and is not
// "http://127.0.0.1:P" or "http://localhost:P" (ASCII letter case ignored;
// "null" is foreign), or whose Sec-Fetch-Site header is present and is neither
// "same-origin" nor "none". Requests without Origin and Sec-Fetch-Site pass, as
// command-line clients send neither.
//
// Returns nullopt to let the request through, or the refusal: 403 with the
// JSON body {"error":"<kRequestRefused>","ok":false} and the headers
// "Content-Type: application/json; charset=utf-8" and "Cache-Control:
// no-store". Pure: no I/O, no state.
std::optional<HttpResponse> CheckLocalRequest(const HttpRequest& request,
                                              uint16_t port);

}  // namespace velmora

#endif  // VELMORA_MAIN_REQUEST_GATE_H_
