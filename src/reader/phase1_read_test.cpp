/*
 * Checks the phase 1 read end to end by putting scripted fake tools on a private PATH and looking
 * at both the record and the exact tool calls. A test describes a device as a FakeDevice, install
 * turns it into fake tools, and the read then runs as it would against real ones. Results are
 * compared with fullRecord and fullCalls, which describe a complete read and are trimmed for cases
 * where something is missing. Table-driven tests call Reset before each case, because fakes and
 * recorded calls share one folder. The last test leaves the fakes aside and uses the tools
 * installed on the machine.
 */
#include "reader/phase1_read.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/platform.h"
#include "reader/demo_device.h"
#include "reader/payload_builder.h"
#include "reader/plist_reader.h"
#include "tests/support/fake_tools.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait.h"

namespace velmora {
namespace {

using std::chrono::seconds;
using test::FakeToolDir;
using test::ListNames;
using test::ReadFileOrEmpty;
using test::ScopedEnv;
using test::ScratchDir;

// Spelled out again because the reader's own copy sits in an unnamed namespace; a change of
// wording on either side alone makes the comparisons fail.
constexpr const char* kToolMissing =
    "chưa tìm thấy công cụ đọc cáp ideviceinfo trên máy (hoặc bật chế độ "
    "--demo "
    "để thử nghiệm)";
constexpr const char* kLockdownPrefix =
    "không đọc được thông số Lockdown từ iPhone: ";
const std::string kLockdownFixture = test::SourcePath(
    "tests/fixtures/ideviceinfo-x-iphone6-iPhone7,2-ios11.4.xml");
// What the record's UDID must become when the fixture answers a read that was given an empty udid.
constexpr const char* kFixtureUDID = "90f9479d28b583e574b2dfb90572c29f2acdc163";

// The order matters: fullCalls walks this list to build the expected call sequence. DCPSEC is left
// out because it is read only when IOMobileFramebuffer gives no keys.
const std::vector<std::string> kEntries = {
    "AppleSmartBattery", "IODTNVRAM",           "AppleDiagnosticDataSysCfg",
    "AppleAuthCPRelay",  "IOMobileFramebuffer", "ASPStorage"};

// What a fake tool prints for one I/O Registry entry unless a case says
// otherwise.
std::string entryXml(const std::string& entry) {
  // Must match the default answer of the fake idevicediagnostics character for character, since
  // the raw fields are compared as text as well as parsed.
  return "<plist><dict><key>Entry</key><string>" + entry +
         "</string></dict></plist>";
}
AnyMap entryMap(const std::string& entry) { return {{"Entry", entry}}; }

AnyMap parsed(const std::string& xml) {
  Result<AnyMap> m = ParsePlistBytes(xml);
  EXPECT_TRUE(m.ok()) << xml;
  // An unparsable input has already failed the test above; the empty map only lets it run on
  // instead of dereferencing an error.
  return m.ok() ? *m : AnyMap{};
}

const std::string kDiskXml =
    "<plist><dict><key>TotalDiskCapacity</key><integer>64000000000</integer>"
    "</dict></plist>";
const std::string kWirelessXml =
    "<plist><dict><key>EnableWifiConnections</key><true/></dict></plist>";

// A simulated device behind fake tools: each field holds the fake tool's
// actions (tests/support/fake_tool, one a line) that answer one call.
struct FakeDevice {
  std::string lockdown = "cat " + kLockdownFixture;
  std::string disk = "print " + kDiskXml;
  std::string wireless = "print " + kWirelessXml;
  std::map<std::string, std::string>
      ioreg;  // entry -> actions; default entryXml
  // Writes a panic log into the copy folder, which comes last.
  std::string crash = "file-in-last panic-full-1.ips p\\n";
  bool has_info = true;
  bool has_diag = true;
  bool has_crash = true;
};

// Writes one fake tool for each has_ flag that is set. A tool whose flag is off is simply not
// created, which is how a test makes it missing.
void install(const FakeToolDir& tools, const FakeDevice& d) {
  if (d.has_info) {
    // Lockdown without -q; the two domains with it; any other domain fails.
    tools.AddLoggedFakeTool(
        "ideviceinfo", "[when com.apple.disk_usage]\n" + d.disk +
                           "\n[when com.apple.mobile.wireless_lockdown]\n" +
                           d.wireless + "\n[when -q]\nexit 1\n[default]\n" +
                           d.lockdown + "\n");
  }
  if (d.has_diag) {
    // The entry asked for comes last.
    std::string sections;
    // The map yields entries sorted by name, not in reading order. That does no harm, as a call
    // asks for one entry and the sections test for different names.
    for (const auto& [entry, actions] : d.ioreg) {
      sections += "[when " + entry + "]\n" + actions + "\n";
    }
    // $LAST stands for the entry asked for, so a request for ASPStorage prints the same text as
    // entryXml("ASPStorage").
    tools.AddLoggedFakeTool(
        "idevicediagnostics",
        sections +
            "[default]\nprint <plist><dict><key>Entry</key><string>$LAST"
            "</string></dict></plist>\n");
  }
  if (d.has_crash) {
    tools.AddLoggedFakeTool("idevicecrashreport",
                            "[default]\n" + d.crash + "\n");
  }
}

// The calls of a complete read, with `u` the "-u" switch part ("" or " [-u]
// [U]").
std::vector<std::string> fullCalls(const std::string& u, bool dcpsec = false) {
  // The switch part comes before the domain: with " [-u] [U]" the second call reads "ideviceinfo
  // [-x] [-u] [U] [-q] [com.apple.disk_usage]". The whole list has 3 + 6 + 1 = 10 calls, or 11
  // with dcpsec.
  std::vector<std::string> calls = {
      "ideviceinfo [-x]" + u,
      "ideviceinfo [-x]" + u + " [-q] [com.apple.disk_usage]",
      "ideviceinfo [-x]" + u + " [-q] [com.apple.mobile.wireless_lockdown]",
  };
  for (const std::string& e : kEntries) {
    calls.push_back("idevicediagnostics" + u + " [ioregentry] [" + e + "]");
    // The fallback runs at once, so its call belongs between IOMobileFramebuffer and ASPStorage,
    // not at the end.
    if (e == "IOMobileFramebuffer" && dcpsec) {
      calls.push_back("idevicediagnostics" + u + " [ioregentry] [DCPSEC]");
    }
  }
  calls.push_back("idevicecrashreport [-k]" + u + " [FOLDER]");
  return calls;
}

// The record a complete read of the default FakeDevice gives.
DeviceRead fullRecord(const std::string& udid) {
  // The udid sets only the record's own identifier; the lockdown data is the fixture's whatever is
  // passed.
  DeviceRead r;
  r.UDID = udid;
  r.LockdownInfo = parsed(ReadFileOrEmpty(kLockdownFixture));
  r.DiskUsage = parsed(kDiskXml);
  r.WirelessLockdown = parsed(kWirelessXml);
  r.Battery = entryMap("AppleSmartBattery");
  r.NVRAM = entryMap("IODTNVRAM");
  r.SysCfg = entryMap("AppleDiagnosticDataSysCfg");
  r.SysCfgRaw = entryXml("AppleDiagnosticDataSysCfg");
  r.AuthCP = entryMap("AppleAuthCPRelay");
  r.AuthCPRaw = entryXml("AppleAuthCPRelay");
  r.Display = entryMap("IOMobileFramebuffer");
  r.DisplayRaw = entryXml("IOMobileFramebuffer");
  r.Storage = entryMap("ASPStorage");
  r.StorageRaw = entryXml("ASPStorage");
  // The device's crash action spells the line end as a backslash and an n, which the fake tool
  // writes as a real newline, hence "p\n" here.
  r.CrashFiles = {{"panic-full-1.ips", "p\n"}};
  return r;
}

class Phase1Test : public ::testing::Test {
 protected:
  // The tools' private PATH holds nothing but the fakes, and crash-copy folders
  // go to a private temporary folder, so that a left-over one shows.
  Phase1Test() : path_("PATH", tools_.path()), tmpdir_(tmp_.path()) {}

  // The recorded calls, the crash folder's path replaced by FOLDER, after
  // checking that every tool process and every copy folder is gone.
  std::vector<std::string> Calls(const std::string& name) {
    // Waiting on the process group, not just the tool, also catches a child that outlived it. A
    // test that skips Calls skips this check and the folder check below.
    for (pid_t pid : tools_.Pids()) {
      EXPECT_TRUE(test::WaitGroupGone(pid)) << name << ": group " << pid;
    }
    EXPECT_EQ(ListNames(tmp_.path()), std::vector<std::string>{}) << name;
    std::vector<std::string> calls = tools_.Calls();
    std::string prefix = " [" + tmp_.File("velmora-pc-crash-");
    for (std::string& call : calls) {
      // The copy folder's name differs from run to run, so it is cut out to make calls comparable.
      // Cutting from the match to the end works because the folder is the last argument:
      // "idevicecrashreport [-k] [/tmp/x/velmora-pc-crash-1]" becomes "idevicecrashreport [-k]
      // [FOLDER]".
      if (size_t at = call.find(prefix); at != std::string::npos) {
        call = call.substr(0, at) + " [FOLDER]";
      }
    }
    return calls;
  }
  // Starts a case afresh: no tools, no calls.
  void Reset() {
    // Also removes marker files that fake tools touched through tools_.File, so a marker from one
    // case cannot trigger a cancellation in the next. The names are listed before the first
    // removal, so the loop does not walk a changing folder.
    for (const std::string& name : ListNames(tools_.path())) {
      std::filesystem::remove(tools_.File(name));
    }
  }

  // Declaration order counts: path_ and tmpdir_ are constructed from the paths of tools_ and tmp_,
  // so they must come after them. They are also destroyed first, while both folders still exist.
  FakeToolDir tools_;
  ScratchDir tmp_;
  ScopedEnv path_;
  test::ScopedTempRoot tmpdir_;
};

// Shows how the udid affects the switch and the record separately. Two spaces produce no -u
// switch, yet stay in the record, because only a zero-length udid is replaced by the device's
// identifier.
TEST_F(Phase1Test, ReadsEveryToolInOrder) {
  struct Case {
    const char* name;
    std::string udid;
    std::string u;          // the "-u" part of every call
    std::string want_udid;  // the record's identifier
  } cases[] = {
      {"udid given", "U-1", " [-u] [U-1]", "U-1"},
      {"empty udid: the device's own identifier", "", "", kFixtureUDID},
      {"blank udid kept as given, no switch", "  ", "", "  "},
  };
  for (const Case& c : cases) {
    Reset();
    install(tools_, FakeDevice{});
    Result<DeviceRead> got = readIPhoneRecord(Context::Background(), c.udid);
    // ASSERT leaves the whole test, so later cases do not run; it is needed because the next line
    // dereferences the result.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, fullRecord(c.want_udid)) << c.name;
    EXPECT_EQ(Calls(c.name), fullCalls(c.u)) << c.name;
  }
}

// Covers when DCPSEC is asked and what it replaces. With "framebuffer text" from the first entry
// and a failing second one, DisplayRaw ends up empty, as the first raw text is not kept. Two empty
// dicts give a Display that is set but has no keys, which differs from nullopt.
TEST_F(Phase1Test, DisplayFallsBackToDCPSEC) {
  const std::string dcpsec = entryXml("DCPSEC");
  struct Case {
    const char* name;
    std::string framebuffer;  // actions for IOMobileFramebuffer
    std::string dcpsec;       // actions for DCPSEC
    bool dcpsec_read;
    std::optional<AnyMap> display;
    std::string display_raw;
  } cases[] = {
      {"framebuffer has keys", "print " + entryXml("FB"), "exit 1", false,
       entryMap("FB"), entryXml("FB")},
      {"framebuffer empty dict", "print <plist><dict/></plist>",
       "print " + dcpsec, true, entryMap("DCPSEC"), dcpsec},
      {"framebuffer fails", "exit 1", "print " + dcpsec, true,
       entryMap("DCPSEC"), dcpsec},
      {"framebuffer not a plist, DCPSEC fails", "print framebuffer text",
       "exit 1", true, std::nullopt, ""},
      {"framebuffer not a plist, DCPSEC not a plist", "print fb text",
       "print dcpsec text", true, std::nullopt, "dcpsec text"},
      {"both empty dicts", "print <plist><dict/></plist>",
       "print <plist><dict/></plist>", true, AnyMap{},
       "<plist><dict/></plist>"},
  };
  for (const Case& c : cases) {
    Reset();
    FakeDevice d;
    d.ioreg = {{"IOMobileFramebuffer", c.framebuffer}, {"DCPSEC", c.dcpsec}};
    install(tools_, d);
    Result<DeviceRead> got = readIPhoneRecord(Context::Background(), "U");
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Display, c.display) << c.name;
    EXPECT_EQ(got->DisplayRaw, c.display_raw) << c.name;
    // ASPStorage is read after the display, so this shows that neither outcome of the fallback
    // disturbs the reads behind it.
    EXPECT_EQ(got->Storage, entryMap("ASPStorage")) << c.name;
    EXPECT_EQ(Calls(c.name), fullCalls(" [-u] [U]", c.dcpsec_read)) << c.name;
  }
}

TEST_F(Phase1Test, MissingToolsAreSkipped) {
  std::vector<std::string> info_calls = {
      "ideviceinfo [-x]",
      "ideviceinfo [-x] [-q] [com.apple.disk_usage]",
      "ideviceinfo [-x] [-q] [com.apple.mobile.wireless_lockdown]",
  };
  std::vector<std::string> without_diag = info_calls;
  without_diag.push_back("idevicecrashreport [-k] [FOLDER]");
  std::vector<std::string> without_crash = fullCalls("");
  // The crash report run is the last entry of a full list, so dropping it leaves the nine calls
  // made without that tool.
  without_crash.pop_back();

  DeviceRead no_diag = fullRecord(kFixtureUDID);
  // Without idevicediagnostics none of the I/O Registry fields is touched, so maps and raw texts
  // alike must equal those of a fresh DeviceRead.
  no_diag.Battery = no_diag.NVRAM = no_diag.SysCfg = no_diag.AuthCP =
      no_diag.Display = no_diag.Storage = std::nullopt;
  no_diag.SysCfgRaw = no_diag.AuthCPRaw = no_diag.DisplayRaw =
      no_diag.StorageRaw = "";
  DeviceRead no_crash = fullRecord(kFixtureUDID);
  no_crash.CrashFiles = {};

  struct Case {
    const char* name;
    bool has_diag;
    bool has_crash;
    std::vector<std::string> calls;
    DeviceRead want;
  } cases[] = {
      {"no idevicediagnostics", false, true, without_diag, no_diag},
      {"no idevicecrashreport", true, false, without_crash, no_crash},
  };
  for (const Case& c : cases) {
    Reset();
    FakeDevice d;
    d.has_diag = c.has_diag;
    d.has_crash = c.has_crash;
    install(tools_, d);
    Result<DeviceRead> got = readIPhoneRecord(Context::Background(), "");
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(Calls(c.name), c.calls) << c.name;
  }
}

// Each device breaks the default lockdown read in its own way, and the test checks the message,
// the cause and that nothing ran afterwards. The devices come from lambdas called on the spot,
// which change one field and keep the other defaults.
TEST_F(Phase1Test, OnlyTwoFailuresEndTheRead) {
  // The lockdown read that the caller cancels touches this first.
  const std::string lockdown_started = tools_.File("lockdown-started");
  struct Case {
    const char* name;
    FakeDevice device;
    bool cancel_once_started;  // cancel when lockdown_started exists
    std::string error;
    std::string cause;
  } cases[] = {
      {"no ideviceinfo, other tools present",
       [] {
         FakeDevice d;
         d.has_info = false;
         return d;
       }(),
       false, kToolMissing, ""},
      {"device refuses",
       [] {
         FakeDevice d;
         // The doubled backslash keeps the first line end inside the stderr text; the plain \n
         // ends that action, making exit 255 a second one. The stderr text does not show up in the
         // error, only the exit status does.
         d.lockdown =
             "stderr ERROR: Could not connect to lockdownd\\n\nexit 255";
         return d;
       }(),
       false, std::string(kLockdownPrefix) + "exit status 255",
       "exit status 255"},
      {"lockdown output not a property list",
       [] {
         FakeDevice d;
         // The expected text is taken from parsing the same bytes here, so the test checks the
         // wrapping without fixing the parser's own wording.
         d.lockdown = "print No device found.\\n";
         return d;
       }(),
       false,
       kLockdownPrefix +
           ParsePlistBytes("No device found.\n").error().message(),
       ParsePlistBytes("No device found.\n").error().message()},
      {"caller cancels the lockdown read",
       [&] {
         FakeDevice d;
         // The touch tells the canceller that the tool is running; the sleep then keeps it alive
         // until it is killed.
         d.lockdown = "touch " + lockdown_started + "\nsleep 30000";
         return d;
       }(),
       true, std::string(kLockdownPrefix) + "signal: killed (context canceled)",
       "signal: killed (context canceled)"},
  };
  for (const Case& c : cases) {
    Reset();
    install(tools_, c.device);
    // Made anew for each case, so a cancelled context does not carry over. The optional canceller
    // is declared after it and is therefore destroyed before it.
    Context ctx = Context::Background().WithCancel();
    std::optional<test::CancelWhen> cancel;
    if (c.cancel_once_started) {
      cancel.emplace(ctx, [&] { return test::FileExists(lockdown_started); });
    }
    Result<DeviceRead> got = readIPhoneRecord(ctx, "");
    if (cancel) {
      // Proves that the cancellation came after the tool had started; otherwise the case would not
      // show a running tool being killed.
      EXPECT_TRUE(cancel->ReadySeen()) << c.name;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    // A missing tool is an error of its own with nothing beneath it, while a failed lockdown read
    // must keep the run or parse error as its cause.
    if (c.cause.empty()) {
      EXPECT_EQ(got.error().cause(), nullptr) << c.name;
    } else {
      ASSERT_NE(got.error().cause(), nullptr) << c.name;
      EXPECT_EQ(got.error().cause()->message(), c.cause) << c.name;
    }
    // No tool runs after the lockdown read failed.
    std::vector<std::string> calls = Calls(c.name);
    // One call is the lockdown read itself. Without ideviceinfo the count is 0 even though the
    // other two tools are installed.
    EXPECT_EQ(calls.size(), c.device.has_info ? 1u : 0u) << c.name;
  }
}

// Makes the later reads fail in different ways at once: exit status, output that is no property
// list, a timeout and blank output. None of them may end the read or spoil a field that belongs to
// another.
TEST_F(Phase1Test, LaterFailuresLeaveFieldsEmpty) {
  FakeDevice d;
  d.disk = "exit 1";
  d.wireless = "print not xml\\n";
  d.ioreg = {{"AppleSmartBattery", "print battery text"},
             {"IODTNVRAM", "sleep 30000"},  // killed at the 6 s limit
             {"AppleDiagnosticDataSysCfg", "print  \\n "},
             {"AppleAuthCPRelay", "print auth text"}};
  d.crash = "exit 1";
  install(tools_, d);
  Result<DeviceRead> got = readIPhoneRecord(Context::Background(), "U");
  ASSERT_TRUE(got.ok()) << got.error().message();
  DeviceRead want = fullRecord("U");
  want.DiskUsage = want.WirelessLockdown = std::nullopt;
  want.Battery = want.NVRAM = want.SysCfg = want.AuthCP = std::nullopt;
  // Output of nothing but white space counts as no raw text, whereas "auth text" below is kept
  // although it does not parse. The battery's text is lost, as that read stores only a map.
  want.SysCfgRaw = "";
  want.AuthCPRaw = "auth text";
  want.CrashFiles = {};
  EXPECT_EQ(*got, want);
  // The full list of ten calls shows that a failed run does not keep the next one from starting.
  EXPECT_EQ(Calls("later failures"), fullCalls(" [-u] [U]"));
}

TEST_F(Phase1Test, CancelAfterLockdownStopsTheRestButBuildsARecord) {
  // The cancellation comes once the NVRAM read has started, however long the
  // reads before it took.
  const std::string started = tools_.File("nvram-started");
  FakeDevice d;
  d.ioreg = {{"IODTNVRAM", "touch " + started + "\nsleep 30000"}};
  install(tools_, d);
  Context ctx = Context::Background().WithCancel();
  // Set up before the read because readIPhoneRecord blocks this thread until it is done, so the
  // marker has to be watched for meanwhile.
  test::CancelWhen cancel(ctx, [&] { return test::FileExists(started); });
  auto start = std::chrono::steady_clock::now();
  Result<DeviceRead> got = readIPhoneRecord(ctx, "U");
  // A loose bound, since the reads before the cancellation take whatever time the machine needs;
  // it catches a read that keeps waiting after ctx has ended.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(20));
  EXPECT_TRUE(cancel.ReadySeen());
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Built up from an empty record, not cut down from fullRecord, because only what was read before
  // the cancellation may be present: lockdown, the two domains and the battery.
  DeviceRead want;
  want.UDID = "U";
  want.LockdownInfo = fullRecord("U").LockdownInfo;
  want.DiskUsage = parsed(kDiskXml);
  want.WirelessLockdown = parsed(kWirelessXml);
  want.Battery = entryMap("AppleSmartBattery");
  EXPECT_EQ(*got, want);
  std::vector<std::string> calls = fullCalls(" [-u] [U]");
  // Five calls are the three ideviceinfo runs, AppleSmartBattery and IODTNVRAM, which had started
  // when it was killed.
  calls.resize(5);  // nothing starts after the cancelled NVRAM read
  EXPECT_EQ(Calls("cancel"), calls);
}

// The order of the three parts matters: the demo and the missing-tool read both need the tool
// folder still empty, so the fakes are installed only before the last part.
TEST_F(Phase1Test, PayloadFromDemoOrDevice) {
  // Demo: no tool at all on the path, none is looked for.
  Result<CableLogPayload> demo =
      ReadIPhonePhase1(Context::Background(), "", true);
  ASSERT_TRUE(demo.ok()) << demo.error().message();
  CableLogPayload want_demo =
      BuildCableLogPayload(CurrentClientPlatform(), MakeDemoDeviceRead(""));
  // Copied over because two builds may differ in it, which also means that this test does not
  // check the ResultID. Everything else is compared through the JSON text.
  want_demo.ResultID = demo->ResultID;  // the clock's reading
  EXPECT_EQ(EncodeJson(*demo), EncodeJson(want_demo));
  EXPECT_EQ(demo->ThongSo.UDID, std::string(kDemoUDID));

  Result<CableLogPayload> no_tool =
      ReadIPhonePhase1(Context::Background(), "", false);
  ASSERT_FALSE(no_tool.ok());
  EXPECT_EQ(no_tool.error().message(), kToolMissing);

  install(tools_, FakeDevice{});
  Result<CableLogPayload> device =
      ReadIPhonePhase1(Context::Background(), "", false);
  ASSERT_TRUE(device.ok()) << device.error().message();
  // Expects the payload of the complete record, so the non-demo path must pass the reading to the
  // builder without losing or changing a field.
  CableLogPayload want_device =
      BuildCableLogPayload(CurrentClientPlatform(), fullRecord(kFixtureUDID));
  want_device.ResultID = device->ResultID;
  EXPECT_EQ(EncodeJson(*device), EncodeJson(want_device));
  EXPECT_EQ(device->Platform, CurrentClientPlatform());
  EXPECT_EQ(device->ThongSo.UDID, kFixtureUDID);
  EXPECT_EQ(Calls("payload"), fullCalls(""));
}

// Depends on the machine: ideviceinfo must be installed and no iPhone reachable. Without the tool
// the error would be kToolMissing, and the message comparison would fail.
TEST(Phase1RealToolsTest, NoIPhoneAttached) {
  // The installed libimobiledevice tools, with no device on the machine.
  ScratchDir tmp;
  ScopedEnv path("PATH", "/usr/bin:/bin");
  test::ScopedTempRoot tmpdir(tmp.path());
  Result<CableLogPayload> got =
      ReadIPhonePhase1(Context::Background(), "", false);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            std::string(kLockdownPrefix) + "exit status 255");
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->message(), "exit status 255");
  // The read ends at lockdown, before the crash reports are collected, so no copy folder may be
  // left in the temporary root.
  EXPECT_EQ(ListNames(tmp.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmora
