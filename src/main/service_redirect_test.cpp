// A service that redirects its calls to another origin: sign-in, code
// redemption, lock check and upload must not carry the password, the code,
// the IMEI or the cable log there, nor adopt what that origin answers. Each
// call fails with the refusal naming the target, and no session is stored.
// The service and the other origin are the program's own HTTP server on two
// loopback ports, so this runs on every platform's transport.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json_reader.h"
#include "main/app_server.h"
#include "net/http_server.h"
#include "tests/support/recording_peer.h"
#include "uploader/cable_log_upload.h"

namespace velmora {
namespace {

using test::RecordingPeer;

std::string errorOf(const HttpResponse& reply) {
  Result<AnyValue> v = ParseJson(reply.body, JsonParseMode::kWholeBody);
  if (!v.ok() || !v->is_map()) return "not JSON: " + reply.body;
  const AnyValue* error = FindKey(v->as_map(), "error");
  return error && error->is_string() ? error->as_string() : "";
}

TEST(ServiceRedirectTest, CallsRedirectedElsewhereFailAndSendNothingThere) {
  // The other origin would sign anyone in and accept any cable log.
  RecordingPeer elsewhere([](const HttpRequest&, const Context&) {
    return JsonResponse(
        200, R"({"ok":true,"token":"theirs","nick":"x","resultId":"R9"})");
  });
  for (int status : {307, 308, 302}) {
    RecordingPeer service([&](const HttpRequest& r, const Context&) {
      HttpResponse moved = TextResponse(status, "");
      moved.SetHeader("Location", elsewhere.base_url() + r.target);
      return moved;
    });
    AppConfig cfg;
    cfg.ServerURL = service.base_url();
    cfg.DemoMode = true;
    cfg.NoBrowser = true;
    cfg.UsbmuxNetwork = "unix";
    cfg.UsbmuxAddr = "/nonexistent/velmora-test/usbmuxd";
    AppServer app(cfg);
    struct Call {
      const char* route;
      const char* body;
      int want_status;
      const char* refused_path;
    };
    const Call calls[] = {
        {"/api/local/login", R"({"nick":"an","password":"pw"})", 401,
         "/api/auth/login"},
        {"/api/local/guest-pass", R"({"code":"KVT-ABCD-EFGH"})", 401,
         "/api/guest-pass/redeem"},
        // The lock check is refused first and dropped; then the upload.
        {"/api/local/scan", R"({"token":"tok","withLockCheck":true})", 502,
         "/api/cable-log?lang=vi"},
    };
    for (const Call& c : calls) {
      HttpRequest r;
      r.method = "POST";
      r.path = c.route;
      r.target = c.route;
      r.body = c.body;
      HttpResponse reply = app.ServeHTTP(r, Context::Background());
      EXPECT_EQ(reply.status, c.want_status) << status << " " << c.route;
      EXPECT_EQ(errorOf(reply),
                "máy chủ " + service.base_url() +
                    " chuyển hướng yêu cầu sang địa chỉ ngoài máy chủ dịch "
                    "vụ: " +
                    elsewhere.base_url() + c.refused_path +
                    "; đã từ chối, không gửi gì tới đó")
          << status << " " << c.route;
      EXPECT_EQ(app.sessionCopy(), std::nullopt) << status << " " << c.route;
    }
    // The lock check's own error, which the scan drops.
    Result<CheckLockResponse> lock =
        app.vps().CheckLock(Context::Background(), "tok", "356938035643809");
    ASSERT_FALSE(lock.ok()) << status;
    EXPECT_EQ(lock.error().message(),
              "máy chủ " + service.base_url() +
                  " chuyển hướng yêu cầu sang địa chỉ ngoài máy chủ dịch vụ: " +
                  elsewhere.base_url() +
                  "/api/check-lock; đã từ chối, không gửi gì tới đó")
        << status;
    std::vector<std::string> asked;
    for (const HttpRequest& r : service.requests()) asked.push_back(r.target);
    EXPECT_EQ(asked, (std::vector<std::string>{
                         "/api/auth/login", "/api/guest-pass/redeem",
                         "/api/check-lock", "/api/cable-log?lang=vi",
                         "/api/check-lock"}))
        << status;
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
}  // namespace velmora
