/*
 * Checks the simulated iPhone's reading from four sides: the choice of identifier, the maps that
 * are present or absent, the independence of two calls, and the raw property lists. The raw texts
 * are checked byte by byte where their layout matters and then run through ParsePlistBytes, so
 * they must be both fixed in form and readable. Each test builds its own records, so none depends
 * on another.
 */
#include "reader/demo_device.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "reader/plist_reader.h"

namespace velmora {
namespace {

using namespace std::string_literals;

struct UdidCase {
  const char* name;
  std::string udid;
  std::string want;
};

TEST(DemoDeviceTest, IdentifierFromTheCallerOrTheDefault) {
  const std::vector<UdidCase> cases = {
      {"empty", "", "00008110-001A2B3C4D5E6F70"},
      {"blank", " \t ", "00008110-001A2B3C4D5E6F70"},
      {"given", "abc123", "abc123"},
      {"given with spaces, stored untrimmed", "  abc123 ", "  abc123 "},
  };
  for (const UdidCase& c : cases) {
    DeviceRead read = MakeDemoDeviceRead(c.udid);
    EXPECT_EQ(read.UDID, c.want) << c.name;
    // Ends the test before the map is dereferenced, which would be undefined behaviour on an empty
    // optional.
    ASSERT_TRUE(read.LockdownInfo) << c.name;
    // The identifier is stored twice, in the record and in the lockdown map, and both copies must
    // hold the same text, spaces included.
    EXPECT_EQ(read.LockdownInfo->at("UniqueDeviceID"), AnyValue(c.want))
        << c.name;
  }
}

TEST(DemoDeviceTest, MapsHoldTheSimulatedIPhone) {
  DeviceRead read = MakeDemoDeviceRead("");
  ASSERT_TRUE(read.LockdownInfo && read.DiskUsage && read.Battery &&
              read.NVRAM);
  // The four registry maps must stay unset: flattenWithFallback parses a raw text only when the
  // map gives no entries, so a filled map would hide the text.
  EXPECT_FALSE(read.WirelessLockdown);
  EXPECT_FALSE(read.SysCfg);
  EXPECT_FALSE(read.AuthCP);
  EXPECT_FALSE(read.Display);
  EXPECT_FALSE(read.Storage);
  EXPECT_TRUE(read.CrashFiles.empty());

  // An exact count, so a key added to or removed from the simulated lockdown map has to be changed
  // here as well.
  EXPECT_EQ(read.LockdownInfo->size(), 24u);
  for (const auto& [key, value] : *read.LockdownInfo) {
    EXPECT_TRUE(value.is_string()) << key;
  }
  EXPECT_EQ(*read.DiskUsage,
            (AnyMap{{"TotalDiskCapacity", int64_t{256000000000}}}));

  // The battery's readings are pinned where they count, in the golden demo
  // cable log (tests/golden/demo_cable_log.json).
  ASSERT_EQ(read.NVRAM->size(), 3u);
  EXPECT_EQ(read.NVRAM->at("boot-args"), AnyValue(""));
  EXPECT_EQ(read.NVRAM->at("oblit-inprogress"), AnyValue(""));
}

TEST(DemoDeviceTest, PlaceholdersHaveTheirFormsAndNeverChange) {
  DeviceRead a = MakeDemoDeviceRead("");
  DeviceRead b = MakeDemoDeviceRead("");
  // The references point into `a`, which lives to the end of the test, and are compared below with
  // the values of a second, separate record.
  const AnyValue& hash = a.LockdownInfo->at("BasebandMasterKeyHash");
  const AnyValue& nonce = a.NVRAM->at("com.apple.System.boot-nonce");
  ASSERT_TRUE(hash.is_string());
  ASSERT_TRUE(nonce.is_string());
  ASSERT_EQ(hash.as_string().size(), 32u);
  // Digits pass both conditions and letters only in upper case. The cast is needed because the
  // character functions are undefined for negative char values.
  for (char c : hash.as_string()) {
    EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) &&
                !std::islower(static_cast<unsigned char>(c)))
        << hash.as_string();
  }
  const std::string& n = nonce.as_string();
  // Two characters of prefix and 16 digits make 18. The length is asserted first because substr(2)
  // throws on a shorter string.
  ASSERT_EQ(n.size(), 18u);
  EXPECT_EQ(n.substr(0, 2), "0x");
  for (char c : n.substr(2)) {
    EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << n;
  }
  EXPECT_EQ(b.LockdownInfo->at("BasebandMasterKeyHash"), hash);
  EXPECT_EQ(b.NVRAM->at("com.apple.System.boot-nonce"), nonce);
}

TEST(DemoDeviceTest, TwoCallsAreEqualAndShareNoMap) {
  DeviceRead a = MakeDemoDeviceRead("x");
  DeviceRead b = MakeDemoDeviceRead("x");
  EXPECT_EQ(a, b);
  // Equality compares contents and would also hold for a shared map, so the nested map's pointers
  // are compared as well.
  EXPECT_NE(a.Battery->at("BatteryData").map_ptr(),
            b.Battery->at("BatteryData").map_ptr());
  // A caller may change its record without touching another caller's.
  a.LockdownInfo->insert_or_assign("DeviceName", "changed");
  EXPECT_EQ(b.LockdownInfo->at("DeviceName"),
            AnyValue("iPhone 13 Pro Max (Demo)"));
}

// The pointer to member lets one loop read a different raw field for each case. `want` is the
// parsed map as nested in the text, before any flattening.
struct RawCase {
  const char* name;
  std::string DeviceRead::*field;
  size_t length;
  AnyMap want;
};

TEST(DemoDeviceTest, RawTextsHaveTheFixedLayoutAndRead) {
  // The s suffix on the blob keeps its zero bytes. Read as a C string it would end at the first
  // one, leaving 5 bytes instead of 12.
  const std::vector<RawCase> cases = {
      {"SysCfgRaw",
       &DeviceRead::SysCfgRaw,
       195,
       {{"IORegistry",
         AnyMap{{"AppleDiagnosticDataSysCfg",
                 AnyValue::Bytes("SCfg\x01\x00\x00\x00\x01\x00\x00\x00"s)}}}}},
      {"AuthCPRaw",
       &DeviceRead::AuthCPRaw,
       235,
       {{"AuthPassed", true},
        {"FdrValidationStatus", "Pass"},
        {"isTrusted", true},
        {"IsAuthentic", true}}},
      {"DisplayRaw",
       &DeviceRead::DisplayRaw,
       272,
       {{"Panel_ID", "G9N145101ABCDEF12+00+C1+D2"},
        {"MultiTouchSerialNumber", "G9N145101TOUCH001"},
        {"AlsH", "ALSH-DEMO-OK-01"}}},
      {"StorageRaw",
       &DeviceRead::StorageRaw,
       247,
       {{"Vendor", "Kioxia"},
        {"SerialNumber", "KIOXIA-NAND-256G-01"},
        {"default-bits-per-cell", 3}}},
  };
  DeviceRead read = MakeDemoDeviceRead("");
  for (const RawCase& c : cases) {
    // The dot in c.field binds tighter than .*, so this applies the case's member pointer to
    // `read`.
    const std::string& raw = read.*c.field;
    EXPECT_EQ(raw.size(), c.length) << c.name;
    // rfind with position 0 can match only at the very start, so a result of 0 means that the text
    // begins with this header and a first key indented by one tab.
    EXPECT_EQ(raw.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
                        "version=\"1.0\">\n"
                        "<dict>\n\t<key>",
                        0),
              0u)
        << c.name;
    // The text must stop right after the closing tag, so a final line break fails here.
    EXPECT_TRUE(raw.ends_with("\n</dict>\n</plist>")) << c.name;
    EXPECT_EQ(raw.find("DOCTYPE"), std::string::npos) << c.name;
    EXPECT_EQ(raw.find('\r'), std::string::npos) << c.name;
    Result<AnyMap> parsed = ParsePlistBytes(raw);
    // The parsed map may be dereferenced only on success. The error message is evaluated only when
    // the assertion fails.
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.want)
        << c.name << ": " << DebugString(AnyValue(*parsed));
  }
}

}  // namespace
}  // namespace velmora
