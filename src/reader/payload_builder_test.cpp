/*
 * Feeds device readings to BuildCableLogPayload and compares the payload's fields, or the JSON
 * that EncodeJson writes from it, with expected values. The readings come from the demo device,
 * from fixture files holding saved tool output, or from small maps set up inside a test. Whole
 * documents are compared with golden files after the time-based result id is blanked, since it
 * differs on each run. Single rules, such as which map or key wins, rounding and fallbacks, are
 * checked through case tables whose labels appear in the failure messages. The two helper
 * functions, extractSliceFromMaps and extractSysCfgBase64, are also called directly.
 */
#include "reader/payload_builder.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "reader/demo_device.h"
#include "reader/plist_reader.h"

namespace velmora {
namespace {

using namespace std::string_literals;

// A file that can't be opened records a failure and gives "", so the caller goes on and may fail
// again on the empty text. EXPECT is needed here because gtest's ASSERT macros only work in
// functions returning void.
std::string readFile(const std::string& path) {
  // Binary mode keeps line endings as they are on disk. Without it Windows would turn \r\n into
  // \n, and comparisons with raw tool output or golden text could differ between platforms.
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// VELMORA_SOURCE_DIR must be defined as a string literal by the build, as it is joined to the path
// by literal concatenation.
std::string fixture(const std::string& name) {
  return readFile(VELMORA_SOURCE_DIR "/tests/fixtures/" + name);
}

// A fixture that doesn't parse is reported with the parser's message and becomes an empty map, so
// later checks in the same test run against missing readings instead of stopping there.
AnyMap parseFixture(const std::string& name) {
  Result<AnyMap> parsed = ParsePlistBytes(fixture(name));
  EXPECT_TRUE(parsed.ok()) << name << ": "
                           << (parsed.ok() ? "" : parsed.error().message());
  return parsed.ok() ? *parsed : AnyMap{};
}

// The written cable log with the one member that changes from run to run
// blanked.
std::string blankedJson(const CableLogPayload& payload) {
  // Static, so the pattern is compiled once. It needs at least one digit after "pc-":
  // "pc-1700000000000" becomes "pc-BLANK", while an id of another shape stays in the text and
  // shows up as a golden difference.
  static const std::regex kResultId(R"re("resultId":"pc-[0-9]+")re");
  return std::regex_replace(EncodeJson(payload), kResultId,
                            R"("resultId":"pc-BLANK")");
}

// Compares with a golden file; on a difference the actual text is left in the
// build folder for diffing.
void expectGolden(const std::string& actual, const std::string& name) {
  // A missing golden file reads as "", so the comparison fails and the actual text is still
  // written, which gives a first version to look at.
  std::string want = readFile(VELMORA_SOURCE_DIR "/tests/golden/" + name);
  // Drops one final newline, which editors tend to add to the golden file. The actual text isn't
  // trimmed, so a newline at its end would count as a difference.
  if (!want.empty() && want.back() == '\n') want.pop_back();
  if (actual != want) {
    std::string out_path = VELMORA_BINARY_DIR "/" + name + ".actual";
    std::ofstream(out_path, std::ios::binary) << actual;
    // Not fatal: a caller goes on to its own checks after a golden mismatch, as the empty-reading
    // test does.
    ADD_FAILURE() << name << " differs; actual output written to " << out_path;
  }
}

// Fixes the platform to "windows" for tests that don't depend on it; tests of the platform itself
// call BuildCableLogPayload directly.
CableLogPayload build(const DeviceRead& read) {
  return BuildCableLogPayload("windows", read);
}

// --------------------------------------------------------- whole documents

TEST(PayloadBuilderTest, DemoDeviceMatchesTheGoldenCableLog) {
  // The blanked id is the only part exempt from the comparison, so the demo reading must give the
  // same text on each run. A wanted change to the document's form means updating this golden file.
  CableLogPayload p = BuildCableLogPayload("windows", MakeDemoDeviceRead(""));
  expectGolden(blankedJson(p), "demo_cable_log.json");
}

// Pins the shape of the document when nothing was read: members are present with "", 0 or []
// instead of being dropped. The exceptions are optional members such as quanLy, crashFiles and
// BatteryData, which are left out when there is nothing to put in them.
TEST(PayloadBuilderTest, EmptyReadingGivesTheCompleteDocument) {
  CableLogPayload p = build(DeviceRead{});
  std::string json = blankedJson(p);
  expectGolden(json, "empty_cable_log.json");

  // Held by value, because the parsed document is a temporary that ends with this statement.
  boost::json::object o = boost::json::parse(json).as_object();
  // A vector, not a set: Boost.JSON keeps members in the order they were parsed, so this checks
  // the order of writing as well as the names.
  std::vector<std::string> members;
  for (const auto& kv : o) members.emplace_back(kv.key());
  EXPECT_EQ(members, (std::vector<std::string>{
                         "platform", "schemaVersion", "mode", "resultId",
                         "deviceId", "appVersion", "thongSo", "basic", "pin",
                         "linhKien", "gasGauge", "rawForensic"}));
  // The counts catch a member lost because its reading is missing. The 14 for gasGauge are without
  // BatteryData, which is only added when the device gave such a map.
  EXPECT_EQ(o.at("basic").as_object().size(), 24u);
  EXPECT_EQ(o.at("linhKien").as_object().size(), 9u);
  EXPECT_EQ(o.at("gasGauge").as_object().size(), 14u);
  // Comparing the serialized text also pins the number form. Boost.JSON parses 0 as an integer and
  // writes 0 again, whereas 0.0 would be parsed as a real and come back in exponent form, so the
  // zero temperature has to be written as plain 0.
  EXPECT_EQ(boost::json::serialize(o.at("pin")),
            R"({"cycleCount":0,"designCapacity":0,"dienApMv":0,"nhietDoC":0,)"
            R"("nominalCapacity":0,"rawMaxCapacity":0})");
  EXPECT_EQ(
      boost::json::serialize(o.at("thongSo").at("carrierBundleInfoArray")),
      "[]");
}

// The reading is put together from captures of different devices, such as an iPhone7,2 lockdown
// dump and an iPad7,2 panic log. It tests each source's handling, so the values don't need to
// agree with one another.
TEST(PayloadBuilderTest, RealDeviceOutputs) {
  DeviceRead read;
  read.LockdownInfo =
      parseFixture("ideviceinfo-x-iphone6-iPhone7,2-ios11.4.xml");
  read.Battery = parseFixture(
      "idevicediagnostics-diagnostics-GasGauge-fragment-issue1068.xml");
  // An I/O-registry reply with an empty IORegistry: the entry was read but
  // holds nothing.
  read.DisplayRaw = fixture(
      "idevicediagnostics-ioreg-empty-IORegistry-oldlibplist-issue263.xml");
  // Raw text and parsed map come from the same fixture, as after a normal read. Neither holds a
  // panel serial, so manHinh is expected to be "" below while the raw text still reaches
  // DCPSECXML.
  read.Display = parseFixture(
      "idevicediagnostics-ioreg-empty-IORegistry-oldlibplist-issue263.xml");
  // Only the raw text is set, with no Storage map, so the storage values must come from parsing
  // it. The device tree in it is empty, hence the expected nandBits of 0.
  read.StorageRaw = fixture(
      "idevicediagnostics-ioreg-IODeviceTree-empty-selfclosing-dict-issue1165."
      "xml");
  std::string panic =
      fixture("panic-full-iPad7,2-ios17.7.10-21H450-data-abort.ips");
  // resize would pad with NUL bytes if the fixture were shorter than 65536 bytes, so the fixture
  // must stay at least that long for this to be a cut.
  panic.resize(65536);  // as the crash copier cuts it
  // The first entry has neither "panic" in its name nor "panicString" in its text, so PanicLogRaw
  // must skip it and take the second, although it comes first in the list.
  read.CrashFiles = {{"Reset-2026-02-12-035201.ips", "{\"bug_type\":\"115\"}"},
                     {"panic-full-2026-02-12-035201.0002.ips", panic}};

  CableLogPayload p = BuildCableLogPayload("macos", read);
  const ThongSoPayload& t = p.ThongSo;
  // The reading's own UDID is left empty, so this value has to come from the lockdown map.
  EXPECT_EQ(t.UDID, "90f9479d28b583e574b2dfb90572c29f2acdc163");
  EXPECT_EQ(t.DeviceName, "Rahul\u2019s iPhone");
  EXPECT_EQ(t.ProductType, "iPhone7,2");
  // One reading fills both ProductVersion and IOSVersion, so the two must stay equal.
  EXPECT_EQ(t.ProductVersion, "11.4");
  EXPECT_EQ(t.IOSVersion, "11.4");
  EXPECT_EQ(t.BuildVersion, "15F79");
  EXPECT_EQ(t.Serial, "FFNRNRVSG5MC");
  EXPECT_EQ(t.IMEI, "355784070294319");
  EXPECT_EQ(t.IMEI2, "");
  EXPECT_EQ(t.MEID, "35578407029431");
  EXPECT_EQ(t.ECID, "2951287047146938");
  // ModelNumber and Region are kept apart as read, and PartNumber joins them: "MG5W2" + "LL/A"
  // gives "MG5W2LL/A".
  EXPECT_EQ(t.ModelNumber, "MG5W2");
  EXPECT_EQ(t.Region, "LL/A");
  EXPECT_EQ(t.PartNumber, "MG5W2LL/A");
  EXPECT_EQ(t.HardwareModel, "N61AP");
  EXPECT_EQ(t.HardwarePlatform, "t7000");
  EXPECT_EQ(t.CPUArchitecture, "arm64");
  EXPECT_EQ(t.DeviceColor, "#3b3b3c");
  EXPECT_EQ(t.ActivationState, "Activated");
  EXPECT_EQ(t.MLBSerial, "C7H61860CNNG16TAH");
  EXPECT_EQ(t.WiFiMAC, "00:56:cd:75:93:a6");
  EXPECT_EQ(t.BluetoothMAC, "00:56:cd:75:93:c4");
  // No DiskUsage map was set, and a capacity that wasn't read is given as 0.
  EXPECT_EQ(t.CapacityGB, 0);
  EXPECT_EQ(t.SIMStatus, "kCTSIMSupportSIMStatusNotInserted");
  EXPECT_EQ(t.SIMTrayStatus, "kCTSIMSupportSIMTrayInsertedNoSIM");
  EXPECT_EQ(t.BasebandVersion, "6.60.00");
  EXPECT_EQ(t.BasebandCertID, "3840149528");  // an integer on this device
  EXPECT_EQ(t.BasebandMasterKeyHash,
            "8CB15EE4C8002199070D9500BB8FB183B02713A5CA2A6B92DB5E75CE15536182");
  // ASSERT, because the next line dereferences the pointer. It also states a rule of the payload:
  // without carriers the field points to an empty list and isn't null, which is what gets written
  // as [].
  ASSERT_TRUE(t.CarrierBundleInfoArray);
  EXPECT_TRUE(t.CarrierBundleInfoArray->empty());

  EXPECT_EQ(p.Pin.at("cycleCount"), AnyValue(425));
  EXPECT_EQ(p.Pin.at("designCapacity"), AnyValue(1751));
  EXPECT_EQ(p.LinhKien.at("manHinh"), AnyValue(""));
  EXPECT_EQ(p.LinhKien.at("nandBits"), AnyValue(0));
  EXPECT_EQ(p.RawForensic.DCPSECXML, read.DisplayRaw);
  EXPECT_EQ(p.RawForensic.PanicLogRaw, panic);
  // The choice of a panic log doesn't take that file out of the list; both entries are kept whole
  // and in order.
  EXPECT_EQ(p.CrashFiles, read.CrashFiles);

  // The whole document is valid JSON, the cut panic log included.
  std::string json = EncodeJson(p);
  // Parsing throws on invalid JSON and so fails the test. The size check below then shows that the
  // 65536 bytes of the cut log come back as the same number after escaping and parsing.
  boost::json::value v = boost::json::parse(json);
  EXPECT_EQ(v.at("platform").as_string(), "macos");
  EXPECT_EQ(v.at("crashFiles").as_array().size(), 2u);
  EXPECT_EQ(v.at("rawForensic").at("panicLogRaw").as_string().size(), 65536u);
}

// ---------------------------------------------------------------- readings

// Each case changes a default reading and checks one property of the result.
struct BuildCase {
  const char* name;
  // Gets a default DeviceRead, so a case only sets the fields it is about and the others count as
  // not read.
  std::function<void(DeviceRead&)> setup;
  // Is handed the case's label to add to its failure messages, since the line of a shared loop
  // wouldn't tell which case failed.
  std::function<void(const CableLogPayload&, const std::string& name)> check;
};

// Builds a fresh reading for each case, so no setup can leak into the next one. The payload is a
// temporary that lives until check returns; a check must not keep references to it.
void runCases(const std::vector<BuildCase>& cases) {
  for (const BuildCase& c : cases) {
    DeviceRead read;
    c.setup(read);
    c.check(build(read), c.name);
  }
}

// The platform name is trimmed and compared without regard to case, and "darwin" and "mac" both
// become "macos". Other names, "" included, become "windows". DeviceID is made from the resulting
// name: " Darwin " gives "velmora-pc-macos".
TEST(PayloadBuilderTest, PlatformAndClientIdentity) {
  struct Case {
    std::string platform;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{" Darwin ", "macos"},
                                         {"mac", "macos"},
                                         {"linux", "windows"},
                                         {"", "windows"}}) {
    CableLogPayload p = BuildCableLogPayload(c.platform, DeviceRead{});
    EXPECT_EQ(p.Platform, c.want) << c.platform;
    EXPECT_EQ(p.DeviceID, "velmora-pc-" + c.want) << c.platform;
    EXPECT_EQ(p.AppVersion, "pc-client-1.0.0") << c.platform;
    EXPECT_EQ(p.SchemaVersion, 2) << c.platform;
    EXPECT_EQ(p.Mode, "quick") << c.platform;
  }
}

// Brackets the build between two readings of the system clock. Both bounds are cut to whole
// milliseconds and are inclusive, because a build often ends within the millisecond in which it
// began. A clock set back during the test would make it fail.
TEST(PayloadBuilderTest, ResultIdIsTheBuildTimeInMilliseconds) {
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  int64_t before = now();
  CableLogPayload p = build(DeviceRead{});
  int64_t after = now();
  // Must hold before the number is read: std::stoll throws on text without digits.
  ASSERT_TRUE(std::regex_match(p.ResultID, std::regex("pc-[0-9]+")))
      << p.ResultID;
  // Skips the three characters of "pc-", so "pc-1700" would give 1700.
  int64_t ms = std::stoll(p.ResultID.substr(3));
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
}

// The region is appended unless the model already ends in it, whatever the case: "MLL93VN/A" with
// "vn/a" stays as it is. The pair "A" and "LL/A" covers a model shorter than the region, where a
// suffix test must not read before the start of the model; it gives "ALL/A".
TEST(PayloadBuilderTest, PartNumber) {
  struct Case {
    std::string model, region, want;
  };
  for (const Case& c : std::vector<Case>{{"MLL93", "VN/A", "MLL93VN/A"},
                                         {"MLL93VN/A", "vn/a", "MLL93VN/A"},
                                         {"mll93vn/a", "VN/A", "mll93vn/a"},
                                         {"MLL93", "", "MLL93"},
                                         {"", "VN/A", "VN/A"},
                                         {"A", "LL/A", "ALL/A"}}) {
    DeviceRead read;
    read.LockdownInfo =
        AnyMap{{"ModelNumber", c.model}, {"RegionInfo", c.region}};
    CableLogPayload p = build(read);
    std::string label = c.model + "|" + c.region;
    EXPECT_EQ(p.ThongSo.PartNumber, c.want) << label;
    // The parts are passed on exactly as read, in their own case. Only PartNumber is affected by
    // the joining rule.
    EXPECT_EQ(p.ThongSo.ModelNumber, c.model) << label;
    EXPECT_EQ(p.ThongSo.Region, c.region) << label;
    EXPECT_EQ(p.ThongSo.RegionInfo, c.region) << label;
    EXPECT_EQ(p.Basic.at("ModelNumber"), AnyValue(c.model)) << label;
  }
}

TEST(PayloadBuilderTest, IdentityReadings) {
  runCases({
      {"ICCID only in the wireless-lockdown map",
       [](DeviceRead& r) {
         r.LockdownInfo = AnyMap{{"SerialNumber", "S"}};
         // The lockdown map is present but lacks the number, so the search must go on to the next
         // map. The result has to appear alike in ThongSo, RawForensic and Basic.
         r.WirelessLockdown = AnyMap{{"IntegratedCircuitCardIdentity", "8984"}};
       },
       [](const CableLogPayload& p, const std::string& n) {
         EXPECT_EQ(p.ThongSo.ICCID, "8984") << n;
         EXPECT_EQ(p.RawForensic.ICCID, "8984") << n;
         EXPECT_EQ(p.Basic.at("IntegratedCircuitCardIdentity"),
                   AnyValue("8984"))
             << n;
       }},
      {"a later key in the lockdown map beats the first key in the wireless "
       "map",
       [](DeviceRead& r) {
         // Fixes the order of the search: all keys are tried in one map before the next map is
         // looked at. Going key by key across the maps would find "wireless" first.
         r.LockdownInfo = AnyMap{{"ICCID", "lockdown"}};
         r.WirelessLockdown =
             AnyMap{{"IntegratedCircuitCardIdentity", "wireless"}};
       },
       [](const CableLogPayload& p, const std::string& n) {
         EXPECT_EQ(p.ThongSo.ICCID, "lockdown") << n;
       }},
      {"caller's UDID used trimmed",
       [](DeviceRead& r) {
         r.UDID = "  given  ";
         r.LockdownInfo = AnyMap{{"UniqueDeviceID", "lockdown"}};
       },
       [](const CableLogPayload& p, const std::string& n) {
         EXPECT_EQ(p.ThongSo.UDID, "given") << n;
       }},
      {"empty UDID falls back to UniqueDeviceID",
       [](DeviceRead& r) {
         // A UDID of blanks counts as not given, because it is trimmed before the test for empty.
         // The map below holds both keys to show that UniqueDeviceID is preferred to UDID.
         r.UDID = " ";
         r.LockdownInfo =
             AnyMap{{"UniqueDeviceID", "lockdown"}, {"UDID", "other"}};
       },
       [](const CableLogPayload& p, const std::string& n) {
         EXPECT_EQ(p.ThongSo.UDID, "lockdown") << n;
       }},
      {"then to UDID",
       [](DeviceRead& r) {
         r.WirelessLockdown = AnyMap{{"UDID", "wireless"}};
       },
       [](const CableLogPayload& p, const std::string& n) {
         EXPECT_EQ(p.ThongSo.UDID, "wireless") << n;
       }},
      {"SIM GID1 under its CoreTelephony key",
       [](DeviceRead& r) {
         // Disk usage is the last of the maps to be searched. The bytes are the two characters
         // "FF" and are read as text; they are not turned into base64, which would give "RkY=".
         r.DiskUsage = AnyMap{{"kCTSIMSupportSIMGID1", AnyValue::Bytes("FF")}};
       },
       [](const CableLogPayload& p, const std::string& n) {
         EXPECT_EQ(p.ThongSo.SIMGID1, "FF") << n;
         EXPECT_EQ(p.RawForensic.SIMGID1, "FF") << n;
         EXPECT_EQ(p.Basic.at("SIMGID1"), AnyValue("FF")) << n;
       }},
      {"ECID from the integer chip id",
       [](DeviceRead& r) {
         // The chip id is an integer and must come out as its full decimal digits, without an
         // exponent or rounding.
         r.LockdownInfo = AnyMap{{"UniqueChipID", int64_t{6820571249164334}}};
       },
       [](const CableLogPayload& p, const std::string& n) {
         EXPECT_EQ(p.ThongSo.ECID, "6820571249164334") << n;
       }},
  });
}

// Gigabytes are decimal, so the byte count is divided by 10^9 and rounded: 127500000000 gives
// 127.5 and then 128, while 499999999 gives 0. Basic keeps the byte count itself, even a negative
// one for which the gigabytes are 0.
TEST(PayloadBuilderTest, Capacity) {
  struct Case {
    const char* name;
    // nullopt leaves the key out of the map, which is a different case from a value of 0 although
    // both give 0.
    std::optional<AnyValue>
        total;  // under TotalDiskCapacity in the disk-usage map
    int64_t want_gb;
    int64_t want_bytes;
  };
  const std::vector<Case> cases = {
      {"256 GB", AnyValue(int64_t{256000000000}), 256, 256000000000},
      {"a half rounds away from zero", AnyValue(int64_t{127500000000}), 128,
       127500000000},
      {"just below half a gigabyte", AnyValue(int64_t{499999999}), 0,
       499999999},
      {"missing", std::nullopt, 0, 0},
      {"negative", AnyValue(-5), 0, -5},
      {"as text", AnyValue(" 64000000000 "), 64, 64000000000},
      {"as a real", AnyValue(1.28e11), 128, 128000000000},
  };
  for (const Case& c : cases) {
    DeviceRead read;
    // DiskUsage is itself optional and starts without a map, so it has to be given one before ->
    // may be used on it.
    read.DiskUsage = AnyMap{};
    if (c.total) read.DiskUsage->emplace("TotalDiskCapacity", *c.total);
    CableLogPayload p = build(read);
    EXPECT_EQ(p.ThongSo.CapacityGB, c.want_gb) << c.name;
    EXPECT_EQ(p.ThongSo.DungLuongGB, c.want_gb) << c.name;
    // The byte count is expected as an integer whatever type it was read as: " 64000000000 " and
    // 1.28e11 are both converted.
    EXPECT_EQ(p.Basic.at("TotalDiskCapacity"), AnyValue(c.want_bytes))
        << c.name;
  }
}

// The reading is in tenths of a degree, so 295 becomes 29.5. Zero, negative and missing readings
// all give 0; -15 doesn't become -1.5. Dividing 301 by 10.0 gives the same double as the literal
// 30.1, which multiplying by 0.1 need not do.
TEST(PayloadBuilderTest, Temperature) {
  struct Case {
    const char* name;
    std::optional<AnyValue> reading;
    double want;
  };
  const std::vector<Case> cases = {
      {"295 tenths", AnyValue(295), 29.5},
      {"301 tenths", AnyValue(301), 30.1},
      {"zero", AnyValue(0), 0},
      {"negative", AnyValue(-15), 0},
      {"missing", std::nullopt, 0},
      {"as text", AnyValue("310"), 31},
  };
  for (const Case& c : cases) {
    DeviceRead read;
    read.Battery = AnyMap{};
    if (c.reading) read.Battery->emplace("Temperature", *c.reading);
    CableLogPayload p = build(read);
    EXPECT_EQ(p.GasGauge.at("TemperatureC"), AnyValue(c.want)) << c.name;
    EXPECT_EQ(p.Pin.at("nhietDoC"), AnyValue(c.want)) << c.name;
  }
}

TEST(PayloadBuilderTest, CarrierList) {
  // Kept as a shared pointer so that the checks can compare pointers: they pass only if the
  // payload holds this very list, not an equal copy.
  AnyListPtr carriers = std::make_shared<const AnyList>(
      AnyList{AnyMap{{"CFBundleIdentifier", "vn.viettel"}}});
  runCases({
      {"an empty list is passed over for a later non-empty one",
       [&](DeviceRead& r) {
         // The first map has the key with an empty list and the second has it with text. Neither
         // may end the search, or the real list in the third map would be lost.
         r.LockdownInfo = AnyMap{{"CarrierBundleInfoArray", AnyList{}}};
         r.WirelessLockdown = AnyMap{{"CarrierBundleInfoArray", "not a list"}};
         r.DiskUsage = AnyMap{{"CarrierBundleInfoArray", carriers}};
       },
       [&](const CableLogPayload& p, const std::string& n) {
         EXPECT_EQ(p.ThongSo.CarrierBundleInfoArray, carriers)
             << n << ": shared, not copied";
         EXPECT_EQ(p.RawForensic.CarrierBundleInfoArray, carriers) << n;
         EXPECT_EQ(p.Basic.at("CarrierBundleInfoArray").list_ptr(), carriers)
             << n;
       }},
      {"none anywhere gives [] in all three places",
       [](DeviceRead& r) {
         r.LockdownInfo = AnyMap{{"CarrierBundleInfoArray", AnyList{}}};
       },
       [](const CableLogPayload& p, const std::string& n) {
         std::string json = EncodeJson(p);
         // Counts both spellings of the member, since ThongSo writes it with a small c and Basic
         // with a capital C. The search is case-sensitive, so no place is counted twice, and it
         // relies on the JSON having no space after the colon.
         size_t count = 0;
         for (size_t at = json.find(R"("CarrierBundleInfoArray":[])");
              at != std::string::npos;
              at = json.find(R"("CarrierBundleInfoArray":[])", at + 1)) {
           ++count;
         }
         for (size_t at = json.find(R"("carrierBundleInfoArray":[])");
              at != std::string::npos;
              at = json.find(R"("carrierBundleInfoArray":[])", at + 1)) {
           ++count;
         }
         EXPECT_EQ(count, 3u) << n << ": " << json;
       }},
  });
}

// Null map pointers, empty lists and null values are all passed over without ending the search.
// With no usable list, or no maps at all, the result is nullptr, so it is up to the caller to put
// an empty list in its place.
TEST(PayloadBuilderTest, ExtractSliceFromMaps) {
  AnyMap empty_list{{"K", AnyList{}}};
  AnyMap null_value{{"K", nullptr}};
  AnyMap full{{"K", AnyList{1}}};
  EXPECT_EQ(
      extractSliceFromMaps({nullptr, &empty_list, &null_value, &full}, "K"),
      full.at("K").list_ptr());
  EXPECT_EQ(extractSliceFromMaps({&empty_list, nullptr}, "K"), nullptr);
  EXPECT_EQ(extractSliceFromMaps({}, "K"), nullptr);
}

TEST(PayloadBuilderTest, BatteryReadings) {
  runCases({
      {"a value at the top of the entry beats one in BatteryData",
       [](DeviceRead& r) {
         // 500 and 7 differ so that the test shows which one was taken: BatteryData is only asked
         // when the top of the entry lacks the key.
         r.Battery = AnyMap{{"CycleCount", 500},
                            {"BatteryData", AnyMap{{"CycleCount", 7}}}};
       },
       [](const CableLogPayload& p, const std::string& n) {
         EXPECT_EQ(p.GasGauge.at("CycleCount"), AnyValue(500)) << n;
         EXPECT_EQ(p.Pin.at("cycleCount"), AnyValue(500)) << n;
       }},
      {"values found in registry children",
       [](DeviceRead& r) {
         // Some readings lie in child entries of the registry. The amperage is a negative number
         // printed as unsigned: 18446744073709551396 is 2^64 - 220 and must be read as -220. "Yes"
         // has to be understood as true.
         r.Battery = AnyMap{{"IORegistryEntryChildren",
                             AnyList{AnyMap{{"BatterySerialNumber", "F5D"},
                                            {"InstantAmperage",
                                             uint64_t{18446744073709551396u}},
                                            {"IsCharging", "Yes"}}}}};
       },
       [](const CableLogPayload& p, const std::string& n) {
         EXPECT_EQ(p.GasGauge.at("Serial"), AnyValue("F5D")) << n;
         EXPECT_EQ(p.LinhKien.at("pin"), AnyValue("F5D")) << n;
         EXPECT_EQ(p.LinhKien.at("pinSerial"), AnyValue("F5D")) << n;
         EXPECT_EQ(p.RawForensic.BatterySerial, "F5D") << n;
         EXPECT_EQ(p.GasGauge.at("InstantAmperage"), AnyValue(-220)) << n;
         EXPECT_EQ(p.GasGauge.at("IsCharging"), AnyValue(true)) << n;
         EXPECT_FALSE(p.GasGauge.contains("BatteryData")) << n;
       }},
      {"BatteryData only at the top of the entry, shared",
       [](DeviceRead& r) {
         // Unlike single values, BatteryData isn't looked for in child entries, so a map found
         // only there is not passed on.
         r.Battery = AnyMap{
             {"children", AnyList{AnyMap{{"BatteryData", AnyMap{{"X", 1}}}}}}};
       },
       [](const CableLogPayload& p, const std::string& n) {
         EXPECT_FALSE(p.GasGauge.contains("BatteryData")) << n;
       }},
      {"BatteryData that is not a map is left out",
       [](DeviceRead& r) {
         r.Battery = AnyMap{{"BatteryData", "text"}};
       },
       [](const CableLogPayload& p, const std::string& n) {
         EXPECT_FALSE(p.GasGauge.contains("BatteryData")) << n;
       }},
  });
}

// The map is passed on by pointer with its bytes untouched, and they become base64 only when
// EncodeJson writes them: 00 01 02 ff gives "AAEC/w==".
TEST(PayloadBuilderTest, BatteryDataIsSharedAndItsBytesWrittenAsBase64) {
  DeviceRead read;
  read.Battery =
      AnyMap{{"BatteryData",
              AnyMap{{"LifetimeData", AnyValue::Bytes("\x00\x01\x02\xff"s)},
                     {"Qmax", AnyList{4105, 4102}}}}};
  CableLogPayload p = build(read);
  // Checked first and fatally, as the next line reads the entry.
  ASSERT_TRUE(p.GasGauge.contains("BatteryData"));
  EXPECT_EQ(p.GasGauge.at("BatteryData").map_ptr(),
            read.Battery->at("BatteryData").map_ptr());
  EXPECT_NE(
      EncodeJson(p).find(
          R"("BatteryData":{"LifetimeData":"AAEC/w==","Qmax":[4105,4102]})"),
      std::string::npos)
      << EncodeJson(p);
}

// JSON has no way to write NaN or infinity. They are written as null, so one bad number in a map
// passed through from the device doesn't make the whole document unreadable.
TEST(PayloadBuilderTest, NonFiniteRealFromTheDeviceKeepsTheDocumentValid) {
  DeviceRead read;
  read.Battery =
      AnyMap{{"BatteryData",
              AnyMap{{"Bad", std::numeric_limits<double>::quiet_NaN()},
                     {"Big", std::numeric_limits<double>::infinity()}}}};
  std::string json = EncodeJson(build(read));
  EXPECT_NE(json.find(R"("BatteryData":{"Bad":null,"Big":null})"),
            std::string::npos)
      << json;
  EXPECT_NO_THROW(boost::json::parse(json)) << json;
}

TEST(PayloadBuilderTest, DisplayAndStorage) {
  // The serial lies inside an IORegistry dictionary, so finding it also needs the search to go
  // into nested maps after parsing.
  const std::string display_raw =
      "<plist><dict><key>IORegistry</key><dict><key>Panel_ID</key>"
      "<string>RAW-PANEL</string></dict></dict></plist>";
  runCases({
      {"absent display map: panel serial from the raw text",
       [&](DeviceRead& r) { r.DisplayRaw = display_raw; },
       [](const CableLogPayload& p, const std::string& n) {
         EXPECT_EQ(p.LinhKien.at("manHinh"), AnyValue("RAW-PANEL")) << n;
         EXPECT_EQ(p.LinhKien.at("manHinhSerial"), AnyValue("RAW-PANEL")) << n;
         EXPECT_EQ(p.RawForensic.LCMSerial, "RAW-PANEL") << n;
       }},
      {"a display map with entries wins over the raw text",
       [&](DeviceRead& r) {
         // The two sources hold different serials to show which is used. The raw text is still
         // passed on whole in DCPSECXML, even when nothing was read from it.
         r.Display = AnyMap{{"DisplayPanelSerialNumber", "MAP-PANEL"},
                            {"MultiTouchSerialNumber", "TOUCH"}};
         r.DisplayRaw = display_raw;
       },
       [&](const CableLogPayload& p, const std::string& n) {
         EXPECT_EQ(p.LinhKien.at("manHinh"), AnyValue("MAP-PANEL")) << n;
         EXPECT_EQ(p.LinhKien.at("camUngSerial"), AnyValue("TOUCH")) << n;
         EXPECT_EQ(p.RawForensic.TouchMtSN, "TOUCH") << n;
         EXPECT_EQ(p.RawForensic.DCPSECXML, display_raw) << n;
       }},
      {"an unreadable raw text is passed through and read as nothing",
       [](DeviceRead& r) {
         // Both texts contain a key that is looked for, but neither parses as a plist. Their
         // values must not be picked out by text search: "X" doesn't become the vendor.
         r.Display = AnyMap{};
         r.DisplayRaw = "No device found.\n<dict><key>Panel_ID</key>";
         r.StorageRaw = "<dict><key>Vendor</key><string>X";
       },
       [](const CableLogPayload& p, const std::string& n) {
         EXPECT_EQ(p.LinhKien.at("manHinh"), AnyValue("")) << n;
         EXPECT_EQ(p.LinhKien.at("nandVendor"), AnyValue("")) << n;
         EXPECT_EQ(p.RawForensic.DCPSECXML,
                   "No device found.\n<dict><key>Panel_ID</key>")
             << n;
         EXPECT_EQ(p.RawForensic.ASPStorageXML,
                   "<dict><key>Vendor</key><string>X")
             << n;
       }},
      // IOMobileFramebuffer or DCPSEC can print an empty dictionary; that map
      // is present but says nothing, so the raw text must still be read.
      {"present but empty maps: read from the raw texts",
       [&](DeviceRead& r) {
         r.Display = AnyMap{};
         r.DisplayRaw = display_raw;
         r.Storage = AnyMap{};
         r.StorageRaw =
             "<plist><dict><key>Vendor</key><string>Kioxia</string></dict>"
             "</plist>";
       },
       [](const CableLogPayload& p, const std::string& n) {
         EXPECT_EQ(p.LinhKien.at("manHinh"), AnyValue("RAW-PANEL")) << n;
         EXPECT_EQ(p.LinhKien.at("nandVendor"), AnyValue("Kioxia")) << n;
       }},
      {"storage from its map under the alternative keys",
       [](DeviceRead& r) {
         // The bits per cell are given as text and must come out as the integer 3, in LinhKien and
         // RawForensic alike.
         r.Storage =
             AnyMap{{"IORegistry", AnyMap{{"DefaultBitsPerCell", "3"},
                                          {"NANDVendor", "Hynix"},
                                          {"NANDSerialNumber", "NS1"}}}};
       },
       [](const CableLogPayload& p, const std::string& n) {
         EXPECT_EQ(p.LinhKien.at("nandBits"), AnyValue(3)) << n;
         EXPECT_EQ(p.LinhKien.at("nandVendor"), AnyValue("Hynix")) << n;
         EXPECT_EQ(p.LinhKien.at("nandSerial"), AnyValue("NS1")) << n;
         EXPECT_EQ(p.RawForensic.NANDDefaultBitsPerCell, 3) << n;
         EXPECT_EQ(p.RawForensic.NANDVendor, "Hynix") << n;
         EXPECT_EQ(p.RawForensic.NANDSerial, "NS1") << n;
       }},
  });
}

TEST(PayloadBuilderTest, NvramAndManagementFlags) {
  runCases({
      {"activation lock YES",
       [](DeviceRead& r) {
         // QuanLy is compared as a whole map in these cases, so a flag that appears without its
         // NVRAM value fails too.
         r.NVRAM = AnyMap{{"fm-activation-locked", AnyValue::Bytes("YES")}};
       },
       [](const CableLogPayload& p, const std::string& n) {
         EXPECT_EQ(p.QuanLy, (AnyMap{{"khoaKichHoat", true}})) << n;
       }},
      {"activation lock no",
       [](DeviceRead& r) {
         // A lock that was read as off is written as false. It isn't left out, as that would look
         // the same as a lock state that wasn't read.
         r.NVRAM = AnyMap{{"fm-activation-locked", "no"}};
       },
       [](const CableLogPayload& p, const std::string& n) {
         EXPECT_EQ(p.QuanLy, (AnyMap{{"khoaKichHoat", false}})) << n;
       }},
      {"no flags: no quanLy at all",
       [](DeviceRead& r) {
         // The keys are present but empty, which counts as no flag. QuanLy then stays empty and
         // its member is missing from the JSON.
         r.NVRAM = AnyMap{{"oblit-inprogress", ""}, {"boot-args", ""}};
       },
       [](const CableLogPayload& p, const std::string& n) {
         EXPECT_TRUE(p.QuanLy.empty()) << n;
         EXPECT_EQ(EncodeJson(p).find("quanLy"), std::string::npos) << n;
       }},
      {"masked account and erase in progress",
       [](DeviceRead& r) {
         // The account bytes end in a NUL, kept in the input by the s suffix, and the expected
         // text has none: the terminator must be dropped before the value is used.
         r.NVRAM = AnyMap{
             {"fm-account-masked", AnyValue::Bytes("t***@icloud.com\0"s)},
             {"oblit-inprogress", AnyValue::Bytes("1")}};
       },
       [](const CableLogPayload& p, const std::string& n) {
         EXPECT_EQ(p.QuanLy, (AnyMap{{"appleIdChe", "t***@icloud.com"},
                                     {"nvramXoa", "1"}}))
             << n;
         EXPECT_EQ(p.RawForensic.OblitInProgress, "1") << n;
       }},
      {"text NVRAM values as text",
       [](DeviceRead& r) {
         r.NVRAM =
             AnyMap{{"boot-args", AnyValue::Bytes("-v debug=0x14e")},
                    {"boot-nonce", AnyValue::Bytes("0x8d3a5c7e9b1f2046")}};
       },
       [](const CableLogPayload& p, const std::string& n) {
         EXPECT_EQ(p.RawForensic.BootArgs, "-v debug=0x14e") << n;
         EXPECT_EQ(p.RawForensic.SystemBootNonce, "0x8d3a5c7e9b1f2046") << n;
       }},
      // A binary nonce must reach the service intact, not as mangled text.
      {"binary boot nonce as base64",
       [](DeviceRead& r) {
         // The first byte, 8d, can't begin a UTF-8 character, so these bytes aren't text. Their 8
         // bytes give 12 base64 characters. The key differs from the one in the case above, yet
         // both fill SystemBootNonce.
         r.NVRAM =
             AnyMap{{"com.apple.System.boot-nonce",
                     AnyValue::Bytes("\x8d\x3a\x5c\x7e\x9b\x1f\x20\x46"s)}};
       },
       [](const CableLogPayload& p, const std::string& n) {
         EXPECT_EQ(p.RawForensic.SystemBootNonce, "jTpcfpsfIEY=") << n;
       }},
  });
}

// A log qualifies by "panic" in its name, in any case, or by "panicString" in its text, in that
// exact case. In the first case the earlier file is taken for its text although the later one is
// named as a panic. Without a match PanicLogRaw is "", and the file list is kept whole either way.
TEST(PayloadBuilderTest, PanicLogChoice) {
  struct Case {
    const char* name;
    std::vector<CrashFileEntry> files;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"text with panicString beats a later panic file name",
       {{"Reset-1.ips", "{\"panicString\":\"x\"}"},
        {"panic-full-2.ips", "second"}},
       "{\"panicString\":\"x\"}"},
      {"name matched without regard to case",
       {{"JetsamEvent.ips", "j"}, {"PANIC-base.ips", "p"}},
       "p"},
      {"text matched with its exact case only",
       {{"Reset-1.ips", "PANICSTRING"}},
       ""},
      {"none", {}, ""},
  };
  for (const Case& c : cases) {
    DeviceRead read;
    read.CrashFiles = c.files;
    CableLogPayload p = build(read);
    EXPECT_EQ(p.RawForensic.PanicLogRaw, c.want) << c.name;
    EXPECT_EQ(p.CrashFiles, c.files) << c.name;
  }
}

struct SysCfgCase {
  const char* name;
  // nullopt makes the test pass a null pointer, which is how a caller says that it has no map.
  std::optional<AnyMap> map;
  std::string raw;
  std::string want;
};

TEST(ExtractSysCfgBase64Test, Table) {
  // The data element is broken up by newlines, tabs and a space, as plist writers wrap it. With
  // all of these removed it reads "U0NmZwEAAAABAAAA".
  const std::string raw_with_data =
      "<plist><dict><key>IORegistry</key><dict><key>AppleDiagnosticDataSysCfg</"
      "key>"
      "<data>\n\t\tU0Nm\n\t\tZwEA "
      "AAAB\n\t\tAAAA\n\t\t</data></dict></dict></plist>";
  // Keys are tried in the order AppleDiagnosticDataSysCfg, SysCfg, syscfg. Bytes are encoded, so
  // "ABCD" gives "QUJDRA==", while a string is taken as base64 already and only trimmed. The three
  // bytes "abc" are too short and four are enough; a value passed over leads to the next key and
  // then to the raw text. There the first data element counts, and one that is empty or not closed
  // gives "".
  const std::vector<SysCfgCase> cases = {
      {"bytes in the map as base64",
       AnyMap{{"AppleDiagnosticDataSysCfg", AnyValue::Bytes("SCfg\x01\x00"s)}},
       "", "U0NmZwEA"},
      {"nested in IORegistry",
       AnyMap{{"IORegistry", AnyMap{{"SysCfg", AnyValue::Bytes("ABCD")}}}}, "",
       "QUJDRA=="},
      {"string value trimmed", AnyMap{{"syscfg", "  U0Nm  "}}, "", "U0Nm"},
      {"keys in order", AnyMap{{"syscfg", "third"}, {"SysCfg", "second"}}, "",
       "second"},
      {"short bytes passed over for the next key",
       AnyMap{{"AppleDiagnosticDataSysCfg", AnyValue::Bytes("abc")},
              {"SysCfg", "next"}},
       "", "next"},
      {"short bytes in the map: the raw text's data with white space removed",
       AnyMap{{"AppleDiagnosticDataSysCfg", AnyValue::Bytes("abc")}},
       raw_with_data, "U0NmZwEAAAABAAAA"},
      {"empty map: parsed from the raw text", std::nullopt, raw_with_data,
       "U0NmZwEAAAABAAAA"},
      {"unparsable raw text: its first data element", std::nullopt,
       "junk <data> QUJD\nRA== </data> <data>second</data>", "QUJDRA=="},
      {"data element not closed", std::nullopt, "<data>QUJD", ""},
      {"empty data element", std::nullopt, "<x><data> \n </data>", ""},
      {"nothing", std::nullopt, "   ", ""},
      {"blank string passed over", AnyMap{{"SysCfg", "  "}}, "", ""},
  };
  for (const SysCfgCase& c : cases) {
    // The pointer refers to the map inside the case, which outlives the call.
    EXPECT_EQ(extractSysCfgBase64(c.map ? &*c.map : nullptr, c.raw), c.want)
        << c.name;
  }
}

TEST(PayloadBuilderTest, ReadingIsNotModified) {
  DeviceRead read = MakeDemoDeviceRead("");
  // Nests the serial so that the builder has to search below the top level, where a search that
  // flattened or changed the map in place would show up in the comparison with the copy.
  read.Display = AnyMap{{"IORegistry", AnyMap{{"Panel_ID", "P"}}}};
  read.CrashFiles = {{"panic-full.ips", "panicString"}};
  const DeviceRead before = read;
  CableLogPayload p = build(read);
  EXPECT_EQ(read, before);
  // Shows that the nested map was really read, as an unchanged reading would prove little if the
  // builder had ignored it.
  EXPECT_EQ(p.LinhKien.at("manHinh"), AnyValue("P"));
}

}  // namespace
}  // namespace velmora
