// The real velmora-pc binary under load and over a long mixed run: many
// kept-alive clients asking for the status while demo scans go through the
// stand-in service, and ten thousand requests of every kind after which the
// process must hold no more descriptors, threads, children or memory than
// before. Correctness and leaks only; speed is measured in bench/.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>

#include "base/json_reader.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_tools.h"
#include "tests/support/http_client.h"
#include "tests/support/json_fields.h"
#include "tests/support/load_client.h"

namespace velmora::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr const char* kDemoUdid = "00008110-001A2B3C4D5E6F70";
constexpr const char* kDemoImei = "351243325645662";
constexpr const char* kRefusedBody =
    "{\"error\":\"yêu cầu bị từ chối: chỉ trang cục bộ mới được gọi API "
    "này\",\"ok\":false}";

// "" when `r` is a correct status reply for a demo request, else what is wrong.
// `token` is the session expected, "-" for any (or none).
std::string CheckStatus(const RawReply& r, const std::string& service_url,
                        const std::string& token) {
  if (r.status != 200) return "status " + std::to_string(r.status);
  AnyMap m = Json(r.body);
  const AnyMap& driver = MapAt(m, "driver");
  const AnyValue* devices = FindKey(driver, "devices");
  bool demo_device = devices != nullptr && devices->is_list() &&
                     devices->as_list().size() == 1 &&
                     devices->as_list()[0].is_map() &&
                     Text(devices->as_list()[0].as_map(), "udid") == kDemoUdid;
  if (!Bool(m, "ok") || !Bool(m, "demoMode") || !Bool(driver, "driverReady") ||
      !Bool(driver, "demoMode") || !demo_device ||
      Text(m, "serverUrl") != service_url) {
    return "wrong status reply: " + r.body.substr(0, 300);
  }
  if (token != "-" && Text(MapAt(m, "session"), "token") != token) {
    return "wrong session: " + r.body.substr(0, 300);
  }
  return "";
}

// "" when `r` is a correct reply to a demo scan.
std::string CheckScan(const RawReply& r, const std::string& service_url) {
  if (r.status != 200) {
    return "scan status " + std::to_string(r.status) + ": " + r.body;
  }
  AnyMap m = Json(r.body);
  if (!Bool(m, "ok") || Text(m, "imei") != kDemoImei ||
      Text(m, "resultId").empty() ||
      Text(m, "serverReportUrl").rfind(service_url + "/report.html?id=", 0) !=
          0 ||
      MapAt(m, "payload").empty()) {
    return "wrong scan reply: " + r.body.substr(0, 300);
  }
  return "";
}

// A recording stand-in service and velmora-pc (not in demo mode; requests ask
// for the simulated device themselves) with a private temporary folder.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<DevServiceProcess>(
        std::vector<std::string>{"--record", record_});
    ASSERT_NE(service_->port(), 0);
    // The fixture phone, read quickly; the crash-log tool leaves one panic log
    // in the folder it is given.
    tools_.AddScript("ideviceinfo", FixturePhoneInfoScript());
    tools_.AddScript("idevicediagnostics", "echo '<plist><dict/></plist>'\n");
    tools_.AddScript("idevicecrashreport",
                     "for last in \"$@\"; do :; done\n"
                     "echo panic > \"$last/panic-full-2026-01-01.ips\"\n");
    app_ = std::make_unique<AppProcess>(
        std::vector<std::string>{"--server", service_->base_url()},
        std::map<std::string, std::string>{
            {"TMPDIR", temp_.path()},
            {"PATH", tools_.path() + ":/usr/bin:/bin"}});
    ASSERT_NE(app_->port(), 0);
  }
  uint16_t port() const { return app_->port(); }
  pid_t pid() { return app_->process().pid(); }
  const std::string& serviceUrl() const { return service_->base_url(); }
  std::string SignIn() { return SignInAsDemo(port()); }
  size_t Recorded(const std::string& path) {
    size_t n = 0;
    for (const std::string& line : ReadLines(record_)) {
      n += Text(Json(line), "path").rfind(path, 0) == 0 ? 1 : 0;
    }
    return n;
  }

  FakeToolDir tools_;
  ScratchDir scratch_;
  ScratchDir temp_;
  std::string record_ = scratch_.File("record.jsonl");
  std::unique_ptr<DevServiceProcess> service_;
  std::unique_ptr<AppProcess> app_;
};

TEST_F(LoadTest, FiftyKeptAliveClientsWhileTenDemoScansRun) {
  const std::string token = SignIn();
  ASSERT_FALSE(token.empty());
  // One listing first: it sets up the shared socket context kept for the run.
  ASSERT_EQ(Get(port(), "/api/local/status?demo=1").status, 200);
  ProcessUsage baseline = SettledUsage(pid());

  constexpr int kClients = 50;
  constexpr int kRequests = 200;
  constexpr int kScans = 10;
  ErrorLog errors;
  std::atomic<int> statuses{0};
  std::atomic<int> scans{0};
  // Every thread waits until all have started, so the scans and the status
  // load really overlap.
  std::latch start(kClients + kScans);
  RunThreads(kClients + kScans, [&](int i) {
    if (i < kClients) {
      KeepAliveClient client(port());
      start.arrive_and_wait();
      for (int n = 0; n < kRequests; ++n) {
        RawReply r = client.Request("GET", "/api/local/status?demo=1");
        std::string wrong = CheckStatus(r, serviceUrl(), token);
        if (!wrong.empty()) {
          errors.Add("client " + std::to_string(i) + " request " +
                     std::to_string(n) + ": " + wrong + " " + client.error());
          if (!client.ok()) return;  // a broken client has nothing more to say
          continue;
        }
        ++statuses;
      }
    } else {
      start.arrive_and_wait();
      RawReply r =
          Post(port(), "/api/local/scan", R"({"demo":true,"lang":"vi"})");
      std::string wrong = CheckScan(r, serviceUrl());
      if (!wrong.empty()) {
        errors.Add("scan " + std::to_string(i - kClients) + ": " + wrong);
      } else {
        ++scans;
      }
    }
  });

  EXPECT_EQ(errors.count(), 0) << errors.Samples();
  EXPECT_EQ(statuses.load(), kClients * kRequests);
  EXPECT_EQ(scans.load(), kScans);
  EXPECT_EQ(Recorded("/api/cable-log"), static_cast<size_t>(kScans));

  ProcessUsage after = WaitForUsageBack(pid(), baseline);
  EXPECT_TRUE(UsageBack(after, baseline))
      << "before: " << DescribeUsage(baseline)
      << "\nafter: " << DescribeUsage(after);
  EXPECT_TRUE(NamesWithPrefix(temp_.path(), "velmora-pc-crash-").empty());
}

// One mixed step of the soak, chosen by `n`: mostly status requests, then
// sign-in, sign-out, scans with their own token (demo scans, and now and then
// one through the fake tools), and requests that are
// refused in every way the program refuses. Kept-alive connections carry what
// keeps them open; refusals that end a connection go on a fresh one. Returns
// "" when the reply was the right one.
std::string MixedStep(int n, KeepAliveClient& client, uint16_t port,
                      const std::string& service_url,
                      const std::string& token) {
  const std::string origin = "Origin: https://evil.example";
  switch (n % 20) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
      return CheckStatus(client.Request("GET", "/api/local/status?demo=1"),
                         service_url, "-");
    case 9:
    case 10: {
      RawReply r = client.Request("POST", "/api/local/login",
                                  R"({"nick":"demo","password":"demo123"})",
                                  {"Content-Type: application/json"});
      return r.status == 200 &&
                     Text(MapAt(Json(r.body), "session"), "nick") == "demo"
                 ? ""
                 : "sign-in: " + std::to_string(r.status) + " " + r.body;
    }
    case 11:
    case 12: {
      RawReply r = client.Request("POST", "/api/local/logout");
      return r.status == 200 && r.body == "{\"ok\":true}"
                 ? ""
                 : "sign-out: " + std::to_string(r.status) + " " + r.body;
    }
    case 13:
      if (n % 80 == 13) {
        // A scan of the fixture phone through the fake tools: eleven tool runs
        // and a crash-log folder each time.
        RawReply r =
            client.Request("POST", "/api/local/scan",
                           R"({"udid":"abc","token":")" + token + "\"}",
                           {"Content-Type: application/json"});
        AnyMap m = Json(r.body);
        return r.status == 200 && Text(m, "model") == "iPhone7,2" &&
                       !Text(m, "resultId").empty()
                   ? ""
                   : "device scan: " + std::to_string(r.status) + " " +
                         r.body.substr(0, 300);
      }
      [[fallthrough]];
    case 14:
      return CheckScan(client.Request("POST", "/api/local/scan",
                                      R"({"demo":true,"lang":"en","token":")" +
                                          token + "\"}",
                                      {"Content-Type: application/json"}),
                       service_url);
    case 15: {
      RawReply r = client.Request("POST", "/api/local/scan", "{}", {origin});
      return r.status == 403 && r.body == kRefusedBody
                 ? ""
                 : "foreign scan: " + std::to_string(r.status) + " " + r.body;
    }
    case 16: {
      RawReply r = client.Request("POST", "/api/local/login",
                                  R"({"nick":"demo","password":"nope"})");
      return r.status == 401 && Text(Json(r.body), "error") ==
                                    "Sai tài khoản hoặc mật khẩu"
                 ? ""
                 : "wrong password: " + std::to_string(r.status) + " " + r.body;
    }
    case 17: {
      RawReply r = client.Request("GET", "/api/local/scan");
      return r.status == 405 &&
                     Text(Json(r.body), "error") == "method_not_allowed"
                 ? ""
                 : "wrong method: " + std::to_string(r.status) + " " + r.body;
    }
    case 18: {
      RawReply r =
          SendRaw(port, MakeRequest("POST", "/api/local/scan", port,
                                    std::string(1024 * 1024 + 1, ' ')));
      return r.status == 413 &&
                     Text(Json(r.body), "error") == "dữ liệu gửi lên quá lớn"
                 ? ""
                 : "oversized: " + std::to_string(r.status) + " " + r.body;
    }
    default: {
      RawReply r = SendRaw(port, "GET /api/local/status HTTP/1.1\r\nHost: " +
                                     std::string("127.0.0.1.nip.io:") +
                                     std::to_string(port) + "\r\n\r\n");
      return r.status == 403 && r.body == kRefusedBody
                 ? ""
                 : "rebound host: " + std::to_string(r.status) + " " + r.body;
    }
  }
}

// Runs `total` mixed steps on `workers` threads, each with its own kept-alive
// connection; returns the failures.
void RunMixed(int workers, int total, uint16_t port,
              const std::string& service_url, const std::string& token,
              ErrorLog& errors, std::atomic<int>& done) {
  RunThreads(workers, [&](int w) {
    auto client = std::make_unique<KeepAliveClient>(port);
    for (int n = w; n < total; n += workers) {
      std::string wrong = MixedStep(n, *client, port, service_url, token);
      if (!wrong.empty()) {
        errors.Add("step " + std::to_string(n) + ": " + wrong + " " +
                   client->error());
      }
      ++done;
      if (!client->ok()) client = std::make_unique<KeepAliveClient>(port);
    }
  });
}

TEST_F(LoadTest, TenThousandMixedRequestsLeaveNothingBehind) {
  // The scans carry a token of their own, so that the sign-ins and sign-outs
  // racing beside them cannot leave a scan without one.
  const std::string token = SignIn();
  ASSERT_FALSE(token.empty());
  constexpr int kWorkers = 8;
  ErrorLog errors;
  std::atomic<int> done{0};

  // A first round at the same concurrency lets the process reach its working
  // size (allocator arenas, the shared socket context, the service client's
  // one-time set-up) before the baseline is taken.
  RunMixed(kWorkers, 1000, port(), serviceUrl(), token, errors, done);
  ASSERT_EQ(errors.count(), 0) << errors.Samples();
  ProcessUsage baseline = SettledUsage(pid());
  size_t uploads_before = Recorded("/api/cable-log");

  constexpr int kTotal = 10000;
  done = 0;
  RunMixed(kWorkers, kTotal, port(), serviceUrl(), token, errors, done);
  EXPECT_EQ(done.load(), kTotal);
  EXPECT_EQ(errors.count(), 0) << errors.Samples();
  // Every scan of the run uploaded exactly once.
  EXPECT_EQ(Recorded("/api/cable-log") - uploads_before,
            static_cast<size_t>(kTotal / 10));

  ProcessUsage after = WaitForUsageBack(pid(), baseline);
  std::cout << "velmora-pc before the run: " << DescribeUsage(baseline)
            << "\nvelmora-pc after " << kTotal
            << " requests: " << DescribeUsage(after) << "\n";
  EXPECT_TRUE(UsageBack(after, baseline))
      << "before: " << DescribeUsage(baseline)
      << "\nafter: " << DescribeUsage(after);
  if (kSanitized) {
    // A sanitizer keeps freed memory in quarantine and adds its own shadow, so
    // resident memory says nothing about leaks there (it reports them itself).
    std::cout << "sanitizer build: resident memory not compared\n";
  } else {
    EXPECT_LT(after.rss_kb - baseline.rss_kb, 5 * 1024)
        << "before: " << DescribeUsage(baseline)
        << "\nafter: " << DescribeUsage(after);
  }
  EXPECT_TRUE(NamesWithPrefix(temp_.path(), "velmora-pc-crash-").empty());
  // The program still answers as before.
  EXPECT_EQ(
      CheckStatus(Get(port(), "/api/local/status?demo=1"), serviceUrl(), "-"),
      "");
}

}  // namespace
}  // namespace velmora::test
