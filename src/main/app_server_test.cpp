/*
 * Exercises the status and scan endpoints through AppServer::ServeHTTP, so routing is covered
 * along with the handlers, and no listening AppServer is needed. The helpers build a status
 * request and a configuration whose device service cannot be reached. Tests that need a peer point
 * that configuration at a fake usbmux or HTTP server, then inspect both the reply and what the
 * fake recorded. The checks cover the demo switch, cancellation, the exact reply text, the refusal
 * without a token and the fallbacks of a scan reply.
 */
#include "main/app_server.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/json_reader.h"
#include "base/platform.h"
#include "tests/support/fake_usbmux.h"
#include "tests/support/test_http_server.h"
#include "tests/support/wait.h"

namespace velmora {
namespace {

// Parses the whole body as one JSON object. Anything else records a failure that prints the body
// and yields an empty map, so the calling test is not stopped here.
AnyMap Json(const HttpResponse& r) {
  Result<AnyValue> v = ParseJson(r.body, JsonParseMode::kWholeBody);
  EXPECT_TRUE(v.ok() && v->is_map()) << r.body;
  return v.ok() && v->is_map() ? v->as_map() : AnyMap();
}

// The query is a list of pairs rather than a map, so a test can repeat a name and control the
// order.
HttpRequest StatusRequest(
    std::vector<std::pair<std::string, std::string>> query) {
  HttpRequest r;
  r.method = "GET";
  r.path = "/api/local/status";
  r.query = std::move(query);
  return r;
}

AppConfig Unreachable(bool demo) {
  AppConfig cfg;
  cfg.ServerURL = " https://vps.example/base/// ";
  cfg.DemoMode = demo;
  // A usbmux endpoint nobody listens on.
  cfg.UsbmuxNetwork = "unix";
  // With this path a driver can be reported ready only through demo mode, which lets the tests
  // tell the two apart.
  cfg.UsbmuxAddr = "/nonexistent/velmora-test/usbmuxd";
  return cfg;
}

// Each row gives a query and a start-up setting, and `want` is the demo mode expected from the two
// together.
TEST(StatusEndpointTest, DemoQueryCanOnlySwitchDemoOn) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> query;
    bool started_in_demo;
    bool want;
  };
  // "yes" is neither "1" nor "true", so it leaves demo off. For a repeated name the first value
  // decides: "1" then "0" gives true. The last three rows start in demo mode and must stay there.
  const Case cases[] = {
      {"1", {{"demo", "1"}}, false, true},
      {"TRUE", {{"demo", "TRUE"}}, false, true},
      {"true between spaces", {{"demo", " true "}}, false, true},
      {"0", {{"demo", "0"}}, false, false},
      {"false", {{"demo", "false"}}, false, false},
      {"yes", {{"demo", "yes"}}, false, false},
      {"absent", {}, false, false},
      {"first value counts", {{"demo", "1"}, {"demo", "0"}}, false, true},
      {"0 with --demo", {{"demo", "0"}}, true, true},
      {"false with --demo", {{"demo", "false"}}, true, true},
      {"absent with --demo", {}, true, true},
  };
  for (const Case& c : cases) {
    // Demo mode is part of the start-up settings, so each row needs its own server.
    AppServer app(Unreachable(c.started_in_demo));
    HttpResponse r =
        app.ServeHTTP(StatusRequest(c.query), Context::Background());
    ASSERT_EQ(r.status, 200) << c.name;
    AnyMap reply = Json(r);
    // The flag appears twice, at the top level and inside "driver", and both must show the mode
    // used for this request.
    EXPECT_EQ(FindKey(reply, "demoMode")->as_bool(), c.want) << c.name;
    const AnyMap& driver = FindKey(reply, "driver")->as_map();
    EXPECT_EQ(FindKey(driver, "demoMode")->as_bool(), c.want) << c.name;
    // The unreachable service is stood in for by the demo device in demo mode.
    EXPECT_EQ(FindKey(driver, "driverReady")->as_bool(), c.want) << c.name;
    // Demo mode lists exactly one simulated device; otherwise the unreachable service gives an
    // empty list.
    EXPECT_EQ(FindKey(driver, "devices")->as_list().size(), c.want ? 1u : 0u)
        << c.name;
  }
}

TEST(StatusEndpointTest, ReplyWithTheServiceUnreachable) {
  AppServer app(Unreachable(false));
  AnyMap reply = Json(app.ServeHTTP(StatusRequest({}), Context::Background()));
  EXPECT_TRUE(FindKey(reply, "ok")->as_bool());
  // The same value is expected on every host, whereas the driver message below depends on the
  // host.
  EXPECT_EQ(FindKey(reply, "platform")->as_string(), "windows");
  EXPECT_EQ(FindKey(reply, "serverUrl")->as_string(),
            "https://vps.example/base");
  // A missing key and a null value are different results: the key must be there before its value
  // can be tested for null.
  ASSERT_NE(FindKey(reply, "session"), nullptr);
  EXPECT_TRUE(FindKey(reply, "session")->is_null());
  const AnyMap& driver = FindKey(reply, "driver")->as_map();
  // The endpoint is the network, "://" and the address; the address starts with a slash, which
  // makes three in a row.
  EXPECT_EQ(FindKey(driver, "endpoint")->as_string(),
            "unix:///nonexistent/velmora-test/usbmuxd");
  EXPECT_FALSE(FindKey(driver, "driverReady")->as_bool());
  // The message names the host's default service, not the configured one.
  EXPECT_EQ(
      FindKey(driver, "driverMessageVi")->as_string(),
      HostIsWindows()
          ? "Chưa kết nối được Apple Mobile Device Service (TCP "
            "127.0.0.1:27015). Vui lòng cài Apple Devices hoặc iTunes bản "
            "Windows."
          : "Chưa kết nối được tiến trình usbmuxd (/var/run/usbmuxd) trên "
            "macOS. Hãy cắm cáp iPhone để kích hoạt dịch vụ.");
  EXPECT_TRUE(FindKey(driver, "devices")->as_list().empty());
}

// Covers a client gone before the request starts and one that leaves in the middle of the probe.
// Both still get status 200, since a failed probe is reported inside "driver".
TEST(StatusEndpointTest, AClientThatGoesAwayEndsTheProbe) {
  AppServer app(Unreachable(false));
  Context gone = Context::Background().WithCancel();
  gone.Cancel();
  HttpResponse r = app.ServeHTTP(StatusRequest({}), gone);
  EXPECT_EQ(r.status, 200);

  // Gone while the probe waits for a service that never answers: the probe
  // ends then, not at the 2.5 s exchange limit.
  test::FakeUsbmuxServer silent(test::LocalTransport(),
                                test::FakeUsbmuxScript::Silent());
  ASSERT_TRUE(silent.ok()) << silent.error();
  AppConfig cfg = Unreachable(false);
  cfg.UsbmuxNetwork = silent.network();
  cfg.UsbmuxAddr = silent.address();
  AppServer waiting(cfg);
  Context leaving = Context::Background().WithCancel();
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration elapsed{};
  {
    // The client goes once the probe's request has reached the service.
    test::CancelWhen client(leaving,
                            [&] { return silent.Requests().size() == 1; });
    r = waiting.ServeHTTP(StatusRequest({}), leaving);
    // Measured inside the block, before `client` is destroyed, so its clean-up does not count
    // towards the probe's time.
    elapsed = std::chrono::steady_clock::now() - start;
    // Without this, a cancellation that came before the probe had asked anything could pass the
    // timing check and prove nothing.
    EXPECT_TRUE(client.ReadySeen()) << "the probe never asked the service";
  }
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(
      FindKey(FindKey(Json(r), "driver")->as_map(), "driverReady")->as_bool());
  // One connection shows that the probe did not try again after the client left.
  EXPECT_EQ(silent.Connections(), 1);
  // Stays 200 ms below the 2.5 s exchange limit, so a probe that ran into that limit would fail
  // here.
  EXPECT_LT(elapsed, std::chrono::milliseconds(2300));
}

// The whole reply as the page receives it: keys in sorted order, the session
// key present as null before any sign-in, the base URL without trailing
// slashes, and the listing of the configured service.
TEST(StatusEndpointTest, ReplyOnTheWire) {
  // The service answers with an empty device list, so the one device in the expected reply can
  // only be the simulated one.
  test::FakeUsbmuxServer service(
      test::FakeUsbmuxServer::Transport::kTcp,
      test::FakeUsbmuxScript::Reply(
          test::UsbmuxFrame(test::UsbmuxDeviceListXml({}))));
  ASSERT_TRUE(service.ok()) << service.error();
  AppConfig cfg = Unreachable(false);
  cfg.UsbmuxNetwork = "tcp";
  cfg.UsbmuxAddr = service.address();
  AppServer app(cfg);
  // The server was not started in demo mode; the query alone turns it on.
  HttpResponse r =
      app.ServeHTTP(StatusRequest({{"demo", "1"}}), Context::Background());
  ASSERT_EQ(r.status, 200);
  // Whether ideviceinfo is installed is the machine's business.
  bool tools =
      FindKey(FindKey(Json(r), "driver")->as_map(), "cliToolsReady")->as_bool();
  // Compares the full text, so a renamed, added or reordered key fails here even if the parsed
  // values would still match.
  EXPECT_EQ(
      r.body,
      "{\"demoMode\":true,\"driver\":{\"platform\":\"windows\","
      "\"endpoint\":\"tcp://" +
          service.address() +
          "\",\"driverReady\":true,\"driverMessageVi\":\"Driver Apple sẵn "
          "sàng · Đang dùng iPhone mô phỏng (--demo).\",\"driverMessageEn\":"
          "\"Apple driver ready · Using simulated iPhone (--demo).\","
          "\"cliToolsReady\":" +
          (tools ? "true" : "false") +
          ",\"demoMode\":true,\"devices\":[{\"deviceId\":1,\"udid\":"
          "\"00008110-001A2B3C4D5E6F70\",\"productId\":4776,\"modelHint\":"
          "\"iPhone 13 Pro Max (Mô phỏng / Demo)\",\"connectionType\":"
          "\"USB\",\"locationId\":336592896}]},\"ok\":true,\"platform\":"
          "\"windows\",\"serverUrl\":\"https://vps.example/base\","
          "\"session\":null}");
}

// The unreadable body counts as empty, and there is neither an Authorization header nor a session.
// The status tells the order of steps: reading the unreachable device first would have given 502,
// and a strict body check 400.
TEST(ScanEndpointTest, NoTokenAnywhereIsRefusedBeforeTheDevice) {
  AppConfig cfg = Unreachable(false);
  AppServer app(cfg);
  HttpRequest r;
  r.method = "POST";
  r.path = "/api/local/scan";
  r.body = "not json";
  HttpResponse reply = app.ServeHTTP(r, Context::Background());
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(
      FindKey(Json(reply), "error")->as_string(),
      "Vui lòng đăng nhập tài khoản hoặc nhập mã lượt lẻ KVT-XXXX-XXXX trước "
      "khi kiểm định.");
}

// A service that accepts every upload but names neither an IMEI nor rows nor a
// report address: the reply falls back to what the device showed and to the
// default report address, which is what the browser is given.
TEST(ScanEndpointTest, ReplyFallsBackToTheDeviceAndTheDefaultReportAddress) {
  // Shared by both cases, so its recorded requests add up across the loop.
  test::TestHttpServer service;
  service.SetReply(test::JsonReply(200, R"({"ok":true,"resultId":"R 1"})"));
  struct Case {
    const char* name;
    bool no_browser;
    std::vector<std::string> want_opened;
  };
  // The space in "R 1" becomes "+", the language is "vi" although the request names none, and the
  // token appears trimmed.
  const std::string report =
      service.base_url() + "/report.html?id=R+1&lang=vi&token=tok";
  const Case cases[] = {
      {"browser allowed", false, {report}},
      {"no-browser", true, {}},
  };
  for (const Case& c : cases) {
    // Demo mode supplies the simulated device, whose IMEI the reply must fall back to.
    AppConfig cfg = Unreachable(true);
    cfg.ServerURL = service.base_url();
    cfg.NoBrowser = c.no_browser;
    AppServer app(cfg);
    std::vector<std::string> opened;
    // Records the address and then fails on purpose: the scan must still answer 200 when the
    // browser cannot be opened.
    app.setOpenURLFn([&opened](const std::string& url) {
      opened.push_back(url);
      return Status(Error("no browser here"));
    });
    HttpRequest r;
    r.method = "POST";
    r.path = "/api/local/scan";
    r.body = R"({"token":" tok ","autoOpenReport":true})";
    HttpResponse reply = app.ServeHTTP(r, Context::Background());
    ASSERT_EQ(reply.status, 200) << c.name << ": " << reply.body;
    AnyMap m = Json(reply);
    // All eleven keys are present even when their values are null or empty, so the page can rely
    // on them.
    EXPECT_EQ(m.size(), 11u) << c.name;
    EXPECT_EQ(FindKey(m, "imei")->as_string(), "351243325645662") << c.name;
    EXPECT_TRUE(FindKey(m, "rows")->is_null()) << c.name;
    EXPECT_TRUE(FindKey(m, "lockCheck")->is_null()) << c.name;
    EXPECT_EQ(FindKey(m, "summary")->as_string(), "") << c.name;
    EXPECT_EQ(FindKey(m, "serverReportUrl")->as_string(), report) << c.name;
    // With the browser disallowed the opener must not be called, although the request asked for it
    // and the reply still carries the address.
    EXPECT_EQ(opened, c.want_opened) << c.name;
  }
  // The trimmed body token went to the service; no lock check was asked for.
  std::vector<test::RecordedRequest> seen = service.Requests();
  // One upload for each of the two cases; a lock check would have added further requests.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/cable-log?lang=vi");
  EXPECT_EQ(seen[0].Header("Authorization").value_or(""), "Bearer tok");
}

}  // namespace
}  // namespace velmora
