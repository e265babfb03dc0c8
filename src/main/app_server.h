#ifndef VELMORA_MAIN_APP_SERVER_H_
#define VELMORA_MAIN_APP_SERVER_H_

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "main/options.h"
#include "net/http_server.h"
#include "uploader/vps_client.h"

namespace velmora {

// Opens a URL in the user's browser.
using OpenURLFunc = std::function<Status(const std::string& url)>;

// The local API: the route table, the page, the session store and the handlers
// that tie the device link, the device reading and the service client together.
// One instance lives for the whole run. Thread-safe: handlers run concurrently;
// the only shared mutable state is the session, guarded by `mu_`.
class AppServer {
 public:
  // Builds the server from the start-up settings: a copy of `cfg`, the service
  // client for cfg.ServerURL, OpenBrowserURL as the URL opener, no session.
  explicit AppServer(AppConfig cfg);

  // Passes every request to the route table: the five API paths below match
  // exactly; every other path goes to handleIndex.
  HttpResponse ServeHTTP(const HttpRequest& request, const Context& ctx);

  const AppConfig& config() const { return cfg_; }
  const VPSClient& vps() const { return *vps_; }
  // Replaces the URL opener; REQUIRES: before serving starts.
  void setOpenURLFn(OpenURLFunc fn) { openURLFn_ = std::move(fn); }
  // A copy of the stored session, if any.
  std::optional<AuthSession> sessionCopy() const;

  // The handlers. Each API handler compares the method exactly (case-sensitive)
  // and answers any other method 405 {"error":"method_not_allowed","ok":false}.
  // API replies are JSON objects written by writeJSON, always with "ok"; a
  // failure has "ok" false and "error", its message. Service and device calls
  // run with the request's `ctx`, so a page that goes away cancels them.

  // "/" and "/index.html", any method, query ignored: 200 with the page, as
  // "text/html; charset=utf-8", "Cache-Control: no-store" and headers that keep
  // other sites from framing it or its type from being guessed. Any other path:
  // 404 with the plain text "404 page not found".
  HttpResponse handleIndex(const HttpRequest& request, const Context& ctx);
  // GET /api/local/status: always 200 with {"ok":true, "platform",
  // "serverUrl" (the service's base URL), "demoMode", "driver" (the device
  // link, probed for at most 3 seconds; its problems are reported inside it),
  // "session" (the stored session or null)}. The query `demo=1` or `demo=true`
  // (trimmed, letter case ignored) turns demo mode on for this request; nothing
  // turns off a demo mode set at start-up. Reads only.
  HttpResponse handleStatus(const HttpRequest& request, const Context& ctx);
  // POST /api/local/login, body {"nick","password"} (keys in any letter case,
  // others ignored): signs in with the service account. 400 {"error":"dữ liệu
  // JSON không hợp lệ"} when the body is not JSON or a member has the wrong
  // type; 401 with the service call's error (the stored session stays); 200
  // {"ok":true,"session"} with the new session, which replaces the stored one.
  HttpResponse handleLogin(const HttpRequest& request, const Context& ctx);
  // POST /api/local/guest-pass, body {"code"} or {"passCode"} (used when
  // "code" is blank): redeems a single-check code. Replies as handleLogin: 400,
  // 401 with the call's error, or 200 {"ok":true,"session"}.
  HttpResponse handleGuestPass(const HttpRequest& request, const Context& ctx);
  // POST /api/local/logout, no body read: forgets the stored session; always
  // 200 {"ok":true}, also when nobody is signed in.
  HttpResponse handleLogout(const HttpRequest& request, const Context& ctx);
  // POST /api/local/scan, body {"udid", "demo", "withLockCheck", "lang",
  // "autoOpenReport", "token"}, read leniently (a missing, malformed or
  // mistyped body or member counts as empty). The token is the body's, else a
  // "Bearer" Authorization header's, else the stored session's; with none, 401
  // asking to sign in first, before the device is touched. Then:
  //  - reads the device (the simulated one in demo mode): 502 with the error
  //    when that fails;
  //  - when asked, checks the lock by IMEI or serial: a failure only leaves
  //    "lockCheck" null, a success updates the stored session's quota unless
  //    it is unlimited;
  //  - uploads the cable log: 502 with the error when that fails, or when the
  //    page went away first;
  //  - opens the report when asked and the browser is allowed.
  // 200 {"ok":true, "resultId", "imei", "serial", "model", "summary",
  // "conclusion", "rows", "lockCheck", "serverReportUrl", "payload" (the cable
  // log as uploaded)}.
  HttpResponse handleScan(const HttpRequest& request, const Context& ctx);

 private:
  using Handler = HttpResponse (AppServer::*)(const HttpRequest&,
                                              const Context&);
  void registerRoutes();
  // The reply to a sign-in: 401 with the call's error, or the new session
  // stored as the one current session (replacing any other) and echoed.
  HttpResponse signedIn(Result<AuthSession> session);

  AppConfig cfg_;
  std::unique_ptr<VPSClient> vps_;
  mutable std::shared_mutex mu_;
  std::optional<AuthSession> session_;  // guarded by mu_
  std::vector<std::pair<std::string, Handler>> mux_;
  OpenURLFunc openURLFn_;
};

// The one AppServer of a run, built from the start-up settings as the
// constructor does (a copy of `cfg`, the service client for cfg.ServerURL,
// OpenBrowserURL as the URL opener, no session, the routes registered). It is
// meant to live until the process ends.
std::unique_ptr<AppServer> NewAppServer(const AppConfig& cfg);

// One JSON reply: the encoded value with "Content-Type: application/json;
// charset=utf-8" and "Cache-Control: no-store", no trailing newline.
template <typename T>
HttpResponse writeJSON(int status, const T& value) {
  return JsonResponse(status, EncodeJson(value));
}

// Binds a loopback listener for `server`: 127.0.0.1 and `port` when it is
// positive, otherwise, or when that fails, a port the system chooses. Returns
// the page's base URL ("http://127.0.0.1:17466"), or the error of the second
// attempt.
Result<std::string> listenLocal(HttpServer& server, int64_t port);

// The limits and the request gate of the local server, with the program's JSON
// refusals for oversized headers and bodies.
HttpServerOptions LocalServerOptions();

}  // namespace velmora

#endif  // VELMORA_MAIN_APP_SERVER_H_
