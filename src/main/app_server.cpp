/*
 * Answers the local page's HTTP requests by tying together the device link, the device reading and
 * the remote service. ServeHTTP picks a handler from the route table, and the handler returns the
 * complete response. Signing in or redeeming a code stores a session, which a later scan falls
 * back on when its request brings no token. A scan keeps a fixed order: token, device reading,
 * optional lock check, upload, optional opening of the report. Handlers may run concurrently, so
 * `mu_` guards the session, but it is held just while the session is copied or changed, not during
 * device or service calls.
 */
#include "main/app_server.h"

#include <mutex>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/platform.h"
#include "base/text.h"
#include "main/page.h"
#include "main/request_gate.h"
#include "net/http_message.h"
#include "reader/phase1_read.h"
#include "uploader/browser_opener.h"
#include "uploader/cable_log_upload.h"
#include "uploader/sign_in.h"
#include "usbmux/driver_status.h"

namespace velmora {
namespace {

constexpr const char* kMethodNotAllowed = "method_not_allowed";
constexpr const char* kBadJSON = "dữ liệu JSON không hợp lệ";
constexpr const char* kSignInFirst =
    "Vui lòng đăng nhập tài khoản hoặc nhập mã lượt lẻ KVT-XXXX-XXXX trước khi "
    "kiểm định.";

// The error shape shared by the handlers; only the page's 404 is plain text instead. The message
// goes out unchanged, so an error from the service or the device reaches the page in its own
// words.
HttpResponse failure(int status, const std::string& message) {
  JsonObject reply;
  reply.Set("ok", false).Set("error", message);
  return writeJSON(status, reply);
}

HttpResponse methodNotAllowed() { return failure(405, kMethodNotAllowed); }

// A scan body is read leniently: a member of the wrong type stays empty instead
// of failing the whole request.
JsonField lenient(JsonField field) {
  // The wrapped callback drops the conversion error, so decoding goes on: with
  // {"demo":"x","lang":"vi"}, `demo` stays unset and `lang` is still read.
  return JsonField{field.name,
                   [assign = std::move(field.assign)](const AnyValue& v) {
                     (void)assign(v);
                     return Status::Ok();
                   }};
}

// The initial values double as the answer for a missing or mistyped member, so changing one
// changes what an empty request does.
struct ScanRequest {
  std::string udid;
  std::optional<bool> demo;
  bool withLockCheck = false;
  std::string lang;
  bool autoOpenReport = false;
  std::string token;
};

}  // namespace

// Members are initialised in declaration order, and `cfg_` is declared before `vps_`. The client
// must read `cfg_.ServerURL`, because `cfg` has already been moved from.
AppServer::AppServer(AppConfig cfg)
    : cfg_(std::move(cfg)),
      vps_(std::make_unique<VPSClient>(NewVPSClient(cfg_.ServerURL))),
      openURLFn_(OpenBrowserURL) {
  registerRoutes();
}

// AppServer holds a mutex and can be neither copied nor moved, so it is built in place on the heap
// and its owner passes the pointer around.
std::unique_ptr<AppServer> NewAppServer(const AppConfig& cfg) {
  return std::make_unique<AppServer>(cfg);
}

void AppServer::registerRoutes() {
  // An API path left out of this table falls through to handleIndex, which answers it with 404.
  mux_ = {
      {"/", &AppServer::handleIndex},
      {"/api/local/status", &AppServer::handleStatus},
      {"/api/local/login", &AppServer::handleLogin},
      {"/api/local/guest-pass", &AppServer::handleGuestPass},
      {"/api/local/logout", &AppServer::handleLogout},
      {"/api/local/scan", &AppServer::handleScan},
  };
}

HttpResponse AppServer::ServeHTTP(const HttpRequest& request,
                                  const Context& ctx) {
  // Paths match exactly; everything that is not an API path falls to "/".
  Handler handler = &AppServer::handleIndex;
  // "/" is skipped because handleIndex is already the default. A near miss such as
  // "/api/local/scan/" matches no entry and ends as handleIndex's 404.
  for (const auto& [path, route] : mux_) {
    if (path != "/" && request.path == path) handler = route;
  }
  return (this->*handler)(request, ctx);
}

// Returns a copy, so the caller can encode it after the lock is released while another request
// replaces or clears the session.
std::optional<AuthSession> AppServer::sessionCopy() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return session_;
}

// A failed sign-in returns before the lock is taken, which leaves an earlier session in place.
HttpResponse AppServer::signedIn(Result<AuthSession> session) {
  if (!session.ok()) return failure(401, session.error().message());
  AuthSession stored;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    session_ = std::move(session.value());
    // The copy to echo is taken under the lock: a scan's quota update may
    // change the stored record as soon as it is released.
    stored = *session_;
  }
  JsonObject reply;
  reply.Set("ok", true).Set("session", stored);
  return writeJSON(200, reply);
}

HttpResponse AppServer::handleIndex(const HttpRequest& request,
                                    const Context&) {
  // Unmatched paths arrive here too, so the path is checked again; without this, a mistyped API
  // path would get the page with status 200.
  if (request.path != "/" && request.path != "/index.html") {
    return PlainTextError(404, "404 page not found");
  }
  HttpResponse page;
  page.status = 200;
  page.SetHeader("Content-Type", "text/html; charset=utf-8");
  page.SetHeader("Cache-Control", "no-store");
  // The page must never be framed by another site, nor its type guessed.
  page.SetHeader("Content-Security-Policy", "frame-ancestors 'none'");
  // The older counterpart of `frame-ancestors`, for browsers that do not apply that directive.
  page.SetHeader("X-Frame-Options", "DENY");
  page.SetHeader("X-Content-Type-Options", "nosniff");
  page.body = std::string(IndexPage());
  return page;
}

HttpResponse AppServer::handleStatus(const HttpRequest& request,
                                     const Context& ctx) {
  if (request.method != "GET") return methodNotAllowed();
  // The query can only raise this flag: " TRUE " turns it on, while "0" or "yes" leaves the
  // start-up value as it was.
  bool demo = cfg_.DemoMode;
  std::string asked(TrimSpace(request.Query("demo").value_or("")));
  if (asked == "1" || EqualFold(asked, "true")) demo = true;

  // Derived from `ctx`, so the probe ends at three seconds or when the client goes away, whichever
  // comes first.
  Context probe = ctx.WithTimeout(std::chrono::seconds(3));
  DriverStatus driver =
      CheckDriverStatus(probe, cfg_.UsbmuxNetwork, cfg_.UsbmuxAddr, demo);
  probe.Cancel();

  JsonObject reply;
  reply.Set("ok", true)
      .Set("platform", CurrentClientPlatform())
      .Set("serverUrl", vps_->BaseURL)
      .Set("demoMode", demo)
      .Set("driver", driver)
      .Set("session", sessionCopy());
  return writeJSON(200, reply);
}

HttpResponse AppServer::handleLogin(const HttpRequest& request,
                                    const Context& ctx) {
  if (request.method != "POST") return methodNotAllowed();
  std::string nick, password;
  // Bound strictly, unlike the scan body: a number given as "nick" makes the whole request a 400,
  // and the service is not called.
  Status decoded = DecodeJsonRecord(
      request.body, JsonParseMode::kFirstValue,
      {BindJson("nick", &nick), BindJson("password", &password)});
  if (!decoded.ok()) return failure(400, kBadJSON);

  return signedIn(vps_->Login(ctx, nick, password));
}

HttpResponse AppServer::handleGuestPass(const HttpRequest& request,
                                        const Context& ctx) {
  if (request.method != "POST") return methodNotAllowed();
  std::string code, pass_code;
  Status decoded = DecodeJsonRecord(
      request.body, JsonParseMode::kFirstValue,
      {BindJson("code", &code), BindJson("passCode", &pass_code)});
  if (!decoded.ok()) return failure(400, kBadJSON);

  return signedIn(
      vps_->RedeemGuestPass(ctx, firstNonEmptyStr({code, pass_code})));
}

HttpResponse AppServer::handleLogout(const HttpRequest& request,
                                     const Context&) {
  if (request.method != "POST") return methodNotAllowed();
  {
    // Clearing is a write and needs the exclusive lock. A scan that has already copied its token
    // carries on with that copy.
    std::unique_lock<std::shared_mutex> lock(mu_);
    session_.reset();
  }
  JsonObject reply;
  reply.Set("ok", true);
  return writeJSON(200, reply);
}

HttpResponse AppServer::handleScan(const HttpRequest& request,
                                   const Context& ctx) {
  if (request.method != "POST") return methodNotAllowed();
  ScanRequest req;
  // A body that is missing or malformed counts as an empty request.
  (void)DecodeJsonRecord(
      request.body, JsonParseMode::kFirstValue,
      {lenient(BindJson("udid", &req.udid)),
       lenient(BindJson("demo", &req.demo)),
       lenient(BindJson("withLockCheck", &req.withLockCheck)),
       lenient(BindJson("lang", &req.lang)),
       lenient(BindJson("autoOpenReport", &req.autoOpenReport)),
       lenient(BindJson("token", &req.token))});

  // Trimmed before the test, so a token of blanks counts as absent and the next source is tried.
  std::string token(TrimSpace(req.token));
  if (token.empty())
    token = BearerToken(request.Header("Authorization").value_or(""));
  // The token is copied out and the shared lock released at the end of this block, so the slow
  // steps below do not hold up a sign-in or sign-out.
  if (token.empty()) {
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (session_) token = session_->Token;
  }
  if (token.empty()) return failure(401, kSignInFirst);

  bool demo = cfg_.DemoMode || req.demo.value_or(false);
  Result<CableLogPayload> payload = ReadIPhonePhase1(ctx, req.udid, demo);
  if (!payload.ok()) return failure(502, payload.error().message());
  // Refers into `payload`, which must therefore stay alive and unmoved until the reply has been
  // built.
  const ThongSoPayload& thong_so = payload->ThongSo;

  std::optional<CheckLockResponse> lock_check;
  if (req.withLockCheck) {
    // The IMEI comes first and the serial stands in when it is blank. With neither, no check is
    // made and "lockCheck" stays null.
    std::string key = firstNonEmptyStr({thong_so.IMEI, thong_so.Serial});
    if (!key.empty()) {
      Result<CheckLockResponse> checked = vps_->CheckLock(ctx, token, key);
      if (checked.ok()) {
        lock_check = std::move(checked.value());
        std::unique_lock<std::shared_mutex> lock(mu_);
        // The session is tested again because a sign-out may have happened during the call. A
        // quota of 4 is stored; a negative one leaves the old value.
        if (session_ && !session_->Unlimited && lock_check->Quota >= 0) {
          session_->Quota = lock_check->Quota;
        }
      }
    }
  }

  // A page that went away while the device was read gets no upload made for it.
  if (Status alive = ctx.Err(); !alive.ok()) {
    return failure(502, alive.error().message());
  }
  Result<CableLogResponse> uploaded =
      vps_->UploadCableLog(ctx, token, req.lang, payload.value());
  if (!uploaded.ok()) return failure(502, uploaded.error().message());
  const CableLogResponse& report = uploaded.value();

  // An empty std::function throws when called, hence the last test. The opener's result is
  // ignored, since the reply carries the report address anyway.
  if (req.autoOpenReport && !cfg_.NoBrowser &&
      !report.ServerReportURL.empty() && openURLFn_) {
    (void)openURLFn_(report.ServerReportURL);
  }

  JsonObject reply;
  // The service's IMEI wins over the one read from the device, which fills in when the service
  // gives none.
  reply.Set("ok", true)
      .Set("resultId", report.ResultID)
      .Set("imei", firstNonEmptyStr({report.IMEI, thong_so.IMEI}))
      .Set("serial", thong_so.Serial)
      .Set("model", thong_so.ProductType)
      .Set("summary", report.Summary)
      .Set("conclusion", report.Conclusion)
      .Set("rows", report.Rows)
      .Set("lockCheck", lock_check)
      .Set("serverReportUrl", report.ServerReportURL)
      .Set("payload", payload.value());
  return writeJSON(200, reply);
}

HttpServerOptions LocalServerOptions() {
  HttpServerOptions options;
  options.header_timeout = std::chrono::seconds(10);
  // 64 KiB (65536 bytes) for headers; the body limit below is 1 MiB (1048576 bytes).
  options.max_header_bytes = 64 * 1024;
  options.max_body_bytes = 1024 * 1024;
  JsonObject header_too_large, body_too_large;
  header_too_large.Set("ok", false).Set("error", "tiêu đề yêu cầu quá lớn");
  body_too_large.Set("ok", false).Set("error", "dữ liệu gửi lên quá lớn");
  // Built here in the same form as a handler's failure, so the page can read every size refusal
  // like any other error.
  options.header_too_large = writeJSON(431, header_too_large);
  options.body_too_large = writeJSON(413, body_too_large);
  options.gate = CheckLocalRequest;
  return options;
}

Result<std::string> listenLocal(HttpServer& server, int64_t port) {
  // Starts as an error so that a port outside 1 to 65535 takes the same fallback as a failed bind.
  // Without the range test the cast would wrap: 70000 would become 4464.
  Result<uint16_t> bound = Error("");
  if (port > 0 && port <= 65535) {
    bound = server.Listen("127.0.0.1", static_cast<uint16_t>(port));
  }
  // Any failure of the requested port (taken, out of range) silently falls back
  // to a port the system chooses.
  if (!bound.ok()) bound = server.Listen("127.0.0.1", 0);
  if (!bound.ok()) return bound.error();
  // Uses the port actually bound, which differs from the requested one after a fallback.
  return "http://127.0.0.1:" + std::to_string(bound.value());
}

}  // namespace velmora
