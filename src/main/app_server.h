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

  // Passes every request to the route table.
  HttpResponse ServeHTTP(const HttpRequest& request, const Context& ctx);

  const AppConfig& config() const { return cfg_; }
  const VPSClient& vps() const { return *vps_; }
  // Replaces the URL opener; REQUIRES: before serving starts.
  void setOpenURLFn(OpenURLFunc fn) { openURLFn_ = std::move(fn); }
  // A copy of the stored session, if any.
  std::optional<AuthSession> sessionCopy() const;

  HttpResponse handleIndex(const HttpRequest& request, const Context& ctx);
  HttpResponse handleStatus(const HttpRequest& request, const Context& ctx);
  HttpResponse handleLogin(const HttpRequest& request, const Context& ctx);
  HttpResponse handleGuestPass(const HttpRequest& request, const Context& ctx);
  HttpResponse handleLogout(const HttpRequest& request, const Context& ctx);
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
