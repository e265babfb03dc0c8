// Real-tool scans: the real velmora-pc binary, run in a private mount
// namespace in which its fixed usbmux endpoint leads to the device simulator
// (tools/device-sim), the real ideviceinfo, idevicediagnostics and
// idevicecrashreport reading the simulated iPhones, and the stand-in analysis
// service recording what was uploaded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "base/json_writer.h"
#include "tests/support/child_process.h"
#include "tests/support/device_sim.h"
#include "tests/support/fake_tools.h"
#include "tests/support/http_client.h"
#include "tests/support/json_fields.h"
#include "tests/support/raw_socket.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait.h"

namespace velmora::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kFixtureUdid = "90f9479d28b583e574b2dfb90572c29f2acdc163";
constexpr const char* kSecondUdid = "00008030-001A2D3C0E12345E";
constexpr const char* kPanicSample =
    "tests/fixtures/panic-full-iPad7,2-ios17.7.10-21H450-data-abort.ips";
constexpr const char* kLockdownFailed =
    "không đọc được thông số Lockdown từ iPhone: ";
// A marker in velmora-pc's environment, inherited by every tool it starts.
constexpr const char* kMarkVar = "VELMORA_REAL_TOOL_TEST";

// A scan is a few seconds of real tool runs, much longer on a loaded machine
// and at least 8 s when the crash tool runs into its limit.
constexpr int kScanLimitMs = 120000;

std::string FixtureDevice(const std::string& faults = "{}") {
  return R"({"include": ")" + ShippedDevice("fixture-iphone.json") +
         R"(", "faults": )" + faults + "}";
}

bool ToolsInstalled() {
  for (const char* tool :
       {"/usr/bin/ideviceinfo", "/usr/bin/idevicediagnostics",
        "/usr/bin/idevicecrashreport"}) {
    if (::access(tool, X_OK) != 0) return false;
  }
  return true;
}

// The uploaded document with what changes from run to run made fixed: the
// "resultId" ("pc-" and the clock's milliseconds) becomes "pc-BLANK"; and
// the real panic log, 64 KiB of it twice over, stands as a placeholder once
// the test has checked it is exactly the sample's first 65,536 bytes.
std::string Normalised(std::string body) {
  body = std::regex_replace(body, std::regex(R"("resultId":"pc-[0-9]+")"),
                            R"("resultId":"pc-BLANK")");
  std::string head = ReadFileOrEmpty(SourcePath(kPanicSample)).substr(0, 65536);
  JsonWriter w;
  w.String(head);
  const std::string escaped = w.Take();
  const std::string placeholder = "\"[first 65536 bytes of the panic sample]\"";
  for (size_t at = body.find(escaped); at != std::string::npos;
       at = body.find(escaped, at + placeholder.size())) {
    body.replace(at, escaped.size(), placeholder);
  }
  return body;
}

// A golden cable log under tests/golden, without the file's final line feed.
std::string Golden(const std::string& name) {
  std::string text = ReadFileOrEmpty(SourcePath("tests/golden/" + name));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class RealToolScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ToolsInstalled()) GTEST_SKIP() << "libimobiledevice tools missing";
    if (const std::string& why = NamespaceUnavailableReason(); !why.empty()) {
      GTEST_SKIP() << "no private mount namespace: " << why;
    }
  }

  // The simulator with `device_file`, the stand-in service, and velmora-pc
  // in its namespace, signed in. A failure is fatal: callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE, so that nothing runs against a part that did not
  // start.
  void Start(const std::string& device_file) {
    sim_ = std::make_unique<DeviceSim>(device_file);
    ASSERT_TRUE(sim_->ready()) << sim_->error();
    service_ = std::make_unique<DevServiceProcess>(
        std::vector<std::string>{"--record", record_});
    ASSERT_NE(service_->port(), 0);
    app_ = std::make_unique<NamespacedApp>(
        sim_->socket_path(),
        std::vector<std::string>{"--server", service_->base_url()},
        std::map<std::string, std::string>{{"TMPDIR", tmp_.path()},
                                           {kMarkVar, tmp_.path()}});
    ASSERT_NE(app_->port(), 0);
    SignInAsDemo(app_->port());
  }

  RawReply Scan(const std::string& body) {
    return SendRaw(app_->port(),
                   MakeRequest("POST", "/api/local/scan", app_->port(), body),
                   kScanLimitMs);
  }

  std::vector<std::string> Uploads() {
    std::vector<std::string> out;
    for (const std::string& line : ReadLines(record_)) {
      AnyMap r = Json(line);
      if (Text(r, "path").rfind("/api/cable-log", 0) == 0) {
        out.push_back(Text(r, "body"));
      }
    }
    return out;
  }

  // The tool processes still alive (velmora-pc itself carries the marker
  // too).
  std::vector<pid_t> ToolsAlive() {
    std::vector<pid_t> tools;
    for (pid_t pid : ProcessesWithEnv(kMarkVar, tmp_.path())) {
      if (pid != app_->process().pid()) tools.push_back(pid);
    }
    return tools;
  }

  // After every scan: no tool left running, no crash-copy folder left.
  void ExpectNothingLeft() {
    EXPECT_TRUE(WaitUntil([&] { return ToolsAlive().empty(); }, seconds(5)))
        << ToolsAlive().size() << " tool processes left";
    for (const std::string& name : ListNames(tmp_.path())) {
      EXPECT_NE(name.rfind("velmora-pc-crash-", 0), 0u) << name << " left";
    }
  }

  // How many tool runs reached lockdown: each opens with QueryType.
  int LockdownClients() {
    return sim_->CountTrace("lockdown > Request=QueryType");
  }

  ScratchDir scratch_;
  ScratchDir tmp_;  // velmora-pc's TMPDIR
  std::string record_ = scratch_.File("record.jsonl");
  std::unique_ptr<DeviceSim> sim_;
  std::unique_ptr<DevServiceProcess> service_;
  std::unique_ptr<NamespacedApp> app_;
};

TEST_F(RealToolScanTest, StatusListsEverySimulatedDevice) {
  ASSERT_NO_FATAL_FAILURE(Start(ShippedDevice("two-iphones.json")));
  RawReply r = Get(app_->port(), "/api/local/status");
  ASSERT_EQ(r.status, 200) << r.body;
  AnyMap driver = MapAt(Json(r.body), "driver");
  EXPECT_TRUE(Bool(driver, "driverReady")) << r.body;
  EXPECT_TRUE(Bool(driver, "cliToolsReady")) << r.body;
  EXPECT_EQ(Text(driver, "driverMessageEn"),
            "Apple driver ready · Detected 2 iPhone(s) via USB cable.");
  const AnyValue* devices = FindKey(driver, "devices");
  ASSERT_NE(devices, nullptr);
  ASSERT_TRUE(devices->is_list()) << r.body;
  ASSERT_EQ(devices->as_list().size(), 2u) << r.body;
  const AnyMap& first = devices->as_list()[0].as_map();
  const AnyMap& second = devices->as_list()[1].as_map();
  EXPECT_EQ(IntAt(first, "deviceId"), 1);
  EXPECT_EQ(Text(first, "udid"), kFixtureUdid);
  EXPECT_EQ(IntAt(first, "productId"), 4776);
  EXPECT_EQ(Text(first, "modelHint"), "iPhone (Normal USB Mode)");
  EXPECT_EQ(Text(first, "connectionType"), "USB");
  EXPECT_EQ(IntAt(first, "locationId"), 339881984);
  EXPECT_EQ(IntAt(second, "deviceId"), 2);
  EXPECT_EQ(Text(second, "udid"), kSecondUdid);
  EXPECT_EQ(Text(second, "modelHint"), "iPhone (Normal USB Mode)");
  EXPECT_EQ(FindKey(second, "locationId"), nullptr) << "location id 0";
  // The status only lists: no tool reached a device.
  EXPECT_EQ(LockdownClients(), 0);
}

// The uploaded cable log, member by member, against documents derived by hand
// from the device file (tests/golden/README.md).
TEST_F(RealToolScanTest, ScansUploadTheGoldenCableLog) {
  ASSERT_NO_FATAL_FAILURE(Start(ShippedDevice("two-iphones.json")));
  struct Case {
    const char* name;
    std::string body;
    std::string golden;
  };
  const Case cases[] = {
      {"empty udid: the tools' default device", R"({"udid":""})",
       "fixture_iphone_cable_log.json"},
      {"the second device by its udid",
       std::string(R"({"udid":")") + kSecondUdid + "\"}",
       "second_iphone_cable_log.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = Uploads().size();
    RawReply r = Scan(c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> uploads = Uploads();
    ASSERT_EQ(uploads.size(), before + 1);
    const std::string& uploaded = uploads.back();
    // The reply's payload is the uploaded document.
    AnyMap reply = Json(r.body);
    const AnyValue* payload = FindKey(reply, "payload");
    ASSERT_NE(payload, nullptr) << r.body;
    EXPECT_EQ(*payload, AnyValue(Json(uploaded)));

    std::string actual = Normalised(uploaded);
    if (actual != Golden(c.golden)) {
      std::string out = BuildPath(c.golden + ".actual");
      std::ofstream(out) << actual << "\n";
      ADD_FAILURE() << "uploaded cable log differs from tests/golden/"
                    << c.golden << "; actual written to " << out;
    }
    ExpectNothingLeft();
  }
}

// Two scans at once, one per device: each runs its own tools and its own copy
// folder, and each uploads its device's cable log.
TEST_F(RealToolScanTest, TwoScansAtOnceReadTheirOwnDevices) {
  ASSERT_NO_FATAL_FAILURE(Start(ShippedDevice("two-iphones.json")));
  RawReply first, second;
  std::thread other([&] {
    second = Scan(std::string(R"({"udid":")") + kSecondUdid + "\"}");
  });
  first = Scan(std::string(R"({"udid":")") + kFixtureUdid + "\"}");
  other.join();
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  std::vector<std::string> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  for (const std::string& uploaded : uploads) {
    bool is_second = uploaded.find(std::string("\"udid\":\"") + kSecondUdid) !=
                     std::string::npos;
    EXPECT_EQ(Normalised(uploaded),
              Golden(is_second ? "second_iphone_cable_log.json"
                               : "fixture_iphone_cable_log.json"))
        << (is_second ? "second" : "first");
  }
  ExpectNothingLeft();
}

TEST_F(RealToolScanTest, FaultSwitches) {
  struct Case {
    const char* name;
    std::string faults;
    bool read_fails;       // the default-domain read fails: 502
    int lockdown_clients;  // tool runs that reached lockdown
    std::string want_in_trace = "";
    // What the uploaded payload holds when the read succeeds.
    std::function<void(const AnyMap&)> check_payload = nullptr;
  };
  const Case cases[] = {
      {"never paired", R"({"never_paired": true})", true, 1},
      {"never paired and locked", R"({"never_paired": true, "locked": true})",
       true, 1},
      {"session refused", R"({"session_refused": true})", true, 1},
      // The device answers lockdown after 8 s: the first ideviceinfo is
      // killed at its 6 s limit.
      {"lockdown slower than the limit",
       R"({"delay_ms": 8000, "delay_services": ["lockdown"]})", true, 1},
      // Three ideviceinfo and six idevicediagnostics runs (the empty
      // framebuffer entry is an entry: no DCPSEC read); the crash tool then
      // loses the device at its session.
      {"gone after nine sessions", R"({"gone_after_sessions": 9})", false, 10,
       "lockdown ! device unplugged",
       [](const AnyMap& payload) {
         EXPECT_EQ(IntAt(MapAt(payload, "gasGauge"), "CycleCount"), 425);
         EXPECT_EQ(FindKey(payload, "crashFiles"), nullptr);
       }},
      // The default-domain read works; the disk-usage read is refused and the
      // device is gone for every later run.
      {"gone after one session", R"({"gone_after_sessions": 1})", false, 2,
       "lockdown ! device unplugged",
       [](const AnyMap& payload) {
         EXPECT_EQ(IntAt(MapAt(payload, "thongSo"), "capacityGb"), 0);
         EXPECT_EQ(IntAt(MapAt(payload, "gasGauge"), "CycleCount"), 0);
         EXPECT_EQ(Text(MapAt(payload, "rawForensic"), "dcpsecXml"), "");
         EXPECT_EQ(FindKey(payload, "crashFiles"), nullptr);
       }},
      // A locked device that trusts this host reads as usual.
      {"locked, paired", R"({"locked": true})", false, 10},
      {"old iOS", R"({"old_ios": "9.3.5"})", false, 10,
       "lockdown ! TLS TLSv1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Start(
        WriteDeviceFile(scratch_, "device.json", {FixtureDevice(c.faults)})));
    RawReply r = Scan("{}");
    if (c.read_fails) {
      EXPECT_EQ(r.status, 502) << r.body;
      EXPECT_EQ(Text(Json(r.body), "error").rfind(kLockdownFailed, 0), 0u)
          << r.body;
      EXPECT_TRUE(Uploads().empty());
      // No later tool: nothing but that one lockdown client.
      EXPECT_EQ(sim_->CountTrace("diagnostics >"), 0);
      EXPECT_EQ(sim_->CountTrace("mover <"), 0);
    } else {
      ASSERT_EQ(r.status, 200) << r.body;
      ASSERT_EQ(Uploads().size(), 1u);
      AnyMap payload = MapAt(Json(r.body), "payload");
      EXPECT_EQ(Text(MapAt(payload, "thongSo"), "serial"), "FFNRNRVSG5MC");
      if (c.check_payload) c.check_payload(payload);
    }
    EXPECT_EQ(LockdownClients(), c.lockdown_clients);
    if (!c.want_in_trace.empty()) {
      EXPECT_GT(sim_->CountTrace(c.want_in_trace), 0);
    }
    ExpectNothingLeft();
    app_.reset();
    service_.reset();
    sim_.reset();
    std::remove(record_.c_str());
  }
}

// A crash-report mover that never pings holds idevicecrashreport for 20 s;
// the program cuts it at 8 s and still uploads.
TEST_F(RealToolScanTest, TheCrashToolIsCutAtItsLimit) {
  ASSERT_NO_FATAL_FAILURE(Start(WriteDeviceFile(
      scratch_, "device.json", {FixtureDevice(R"({"no_ping": true})")})));
  auto start = std::chrono::steady_clock::now();
  RawReply r = Scan("{}");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(sim_->CountTrace("mover < (no ping)"), 1);
  EXPECT_EQ(sim_->CountTrace(" afc >"), 0);
  EXPECT_EQ(FindKey(MapAt(Json(r.body), "payload"), "crashFiles"), nullptr);
  EXPECT_GE(took, seconds(8));
  // The tool was ended by the limit, about 8 s after it started, not by its
  // own give-up after 10 x 2 s: its mover connection closed in between.
  std::string conn;
  double pinged = 0, closed = 0;
  for (const std::string& line : sim_->Trace()) {
    std::istringstream fields(line);
    double at = 0;
    std::string id, rest;
    fields >> at >> id;
    std::getline(fields, rest);
    if (rest == " mover < (no ping)") {
      conn = id;
      pinged = at;
    } else if (!conn.empty() && id == conn && rest == " usbmux ! closed") {
      closed = at;
    }
  }
  ASSERT_GT(closed, 0) << "the mover connection never closed";
  // The limit counts from the tool's start, and the mover is reached only
  // after its lockdown session and StartService, which on a loaded machine
  // take seconds of those 8: the lower bound proves only that the tool was
  // held (two of its 2 s waits at least), not closed at once. The upper bound
  // is what tells the limit from the tool's own give-up at 20 s.
  EXPECT_GT(closed - pinged, 4.0);
  EXPECT_LT(closed - pinged, 19.0);
  EXPECT_EQ(Uploads().size(), 1u);
  ExpectNothingLeft();
}

// What the real idevicecrashreport copied, read under the collection rules:
// names in byte order, only panic-full* and resetcounter* files, at most 8,
// 64 KiB each, sub-folders not entered, links never followed.
TEST_F(RealToolScanTest, CrashLogRulesOnWhatTheToolCopied) {
  std::string logs = R"([
    {"name": "JetsamEvent-1.ips", "text": "jetsam"},
    {"name": "ResetCounter-1.ips", "size": 100000, "fill": "0123456789"},
    {"name": "panic-full-0-latest.ips",
     "link": "/private/var/mobile/Library/Logs/CrashReporter/panic-full-00.ips"},
    {"name": "panic-full-000-locked.ips", "text": "locked", "unreadable": true},
    {"name": "panic-full-archive", "dir": [
      {"name": "panic-full-inner.ips", "text": "inner"}]})";
  for (int i = 0; i < 9; ++i) {
    logs += R"(, {"name": "panic-full-0)" + std::to_string(i) +
            R"(.ips", "text": "panic )" + std::to_string(i) + "\"}";
  }
  logs += "]";
  std::string device = R"({"include": ")" +
                       ShippedDevice("fixture-iphone.json") +
                       R"(", "crash_logs": )" + logs + "}";
  ASSERT_NO_FATAL_FAILURE(
      Start(WriteDeviceFile(scratch_, "device.json", {device})));
  RawReply r = Scan("{}");
  ASSERT_EQ(r.status, 200) << r.body;
  AnyMap payload = MapAt(Json(r.body), "payload");
  const AnyValue* files = FindKey(payload, "crashFiles");
  ASSERT_NE(files, nullptr) << r.body;
  ASSERT_TRUE(files->is_list());
  std::vector<std::string> names;
  for (const AnyValue& f : files->as_list()) {
    names.push_back(Text(f.as_map(), "name"));
  }
  // The link (first of the panic logs by name) is left out although its
  // local target exists; the folder and what it holds too.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "ResetCounter-1.ips", "panic-full-00.ips", "panic-full-01.ips",
                "panic-full-02.ips", "panic-full-03.ips", "panic-full-04.ips",
                "panic-full-05.ips", "panic-full-06.ips"}));
  std::string fill;
  while (fill.size() < 65536) fill += "0123456789";
  fill.resize(65536);
  EXPECT_EQ(Text(files->as_list()[0].as_map(), "text"), fill);
  EXPECT_EQ(Text(files->as_list()[1].as_map(), "text"), "panic 0");
  EXPECT_EQ(Text(MapAt(payload, "rawForensic"), "panicLogRaw"), "panic 0");
  // The tool did meet the link, the unreadable log and the sub-folder.
  EXPECT_EQ(sim_->CountTrace("afc > FILE_OPEN ./panic-full-000-locked.ips"), 1);
  EXPECT_EQ(sim_->CountTrace("afc > READ_DIR ./panic-full-archive"), 1);
  EXPECT_EQ(sim_->CountTrace("afc > GET_FILE_INFO ./panic-full-0-latest.ips"),
            1);
  ExpectNothingLeft();
}

// The page goes away while idevicediagnostics waits for the device: the tool
// is killed within a second and nothing is uploaded.
TEST_F(RealToolScanTest, ClosingThePageKillsTheRunningDiagnosticsTool) {
  ASSERT_NO_FATAL_FAILURE(Start(WriteDeviceFile(
      scratch_, "device.json",
      {FixtureDevice(R"({"delay_ms": 30000, "delay_services":)"
                     R"( ["com.apple.mobile.diagnostics_relay"]})")})));
  int fd = ConnectLoopback(app_->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(
      SendAll(fd, MakeRequest("POST", "/api/local/scan", app_->port(), "{}")));
  ASSERT_TRUE(
      sim_->WaitForTrace("diagnostics > Request=IORegistry", seconds(60)))
      << "idevicediagnostics never asked the device";
  std::vector<pid_t> tools = ToolsAlive();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(ReadFileOrEmpty("/proc/" + std::to_string(tools[0]) + "/comm"),
            "idevicediagnost\n");
  ::close(fd);  // the page goes away
  auto closed = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitProcessGone(tools[0], 5.0));
  EXPECT_LT(std::chrono::steady_clock::now() - closed, seconds(1));
  // Nothing more is read and nothing is uploaded.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(sim_->CountTrace("diagnostics > Request=IORegistry"), 1);
  EXPECT_TRUE(Uploads().empty());
  ExpectNothingLeft();
  EXPECT_EQ(Get(app_->port(), "/api/local/status").status, 200);
}

}  // namespace
}  // namespace velmora::test
