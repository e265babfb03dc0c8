/*
 * Pins the JSON text that EncodeJson writes for the cable log's records: which members appear, in
 * what order and how their values are spelled. The three payload records are each encoded once as
 * default-constructed and once with their optional members set, and memberNames turns each text
 * into a key list that must equal the expected one element by element. Details that parsing would
 * hide, such as escapes, number forms and which members are neighbours, are checked on the text
 * itself. The tests share only constant key lists, so their order does not matter.
 */
#include "reader/cable_log.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

namespace velmora {
namespace {

using Keys = std::vector<std::string>;

// Member names of the JSON object `json` (or of its member `path`), in written
// order.
Keys memberNames(const std::string& json, const char* member = nullptr) {
  // The parsed value owns the object that `o` points into, so it has to stay in a local until the
  // keys are copied out. Malformed JSON makes parse throw, which GoogleTest reports as a failure
  // of the calling test.
  boost::json::value v = boost::json::parse(json);
  const boost::json::object* o = &v.as_object();
  if (member != nullptr) o = &o->at(member).as_object();
  Keys names;
  // Boost.JSON keeps members in the order they were parsed, so the list shows the order of the
  // text. Each key is a view into `v`; the list stores owned strings because it outlives `v`.
  for (const auto& kv : *o) names.emplace_back(kv.key());
  return names;
}

// The builder fills productVersion and iosVersion, region and regionInfo, and capacityGb and
// dungLuongGb in pairs from one reading each, yet they are separate members and all six are
// expected.
const Keys kThongSoAlways = {"udid",
                             "deviceName",
                             "productType",
                             "productVersion",
                             "iosVersion",
                             "buildVersion",
                             "serial",
                             "imei",
                             "imei2",
                             "modelNumber",
                             "region",
                             "regionInfo",
                             "partNumber",
                             "hardwareModel",
                             "capacityGb",
                             "dungLuongGb",
                             "iccid",
                             "iccid2",
                             "simStatus",
                             "simTrayStatus",
                             "basebandVersion",
                             "basebandStatus",
                             "basebandCertId",
                             "basebandMasterKeyHash",
                             "carrierBundleInfoArray",
                             "simGid1"};

// Extends kThongSoAlways by nine keys at their written places: meid and ecid after imei2, and the
// seven from hardwarePlatform to bluetoothMac after hardwareModel. A new member must go where
// EncodeJson writes it, and into the shorter list too unless it may be left out.
const Keys kThongSoAll = {"udid",
                          "deviceName",
                          "productType",
                          "productVersion",
                          "iosVersion",
                          "buildVersion",
                          "serial",
                          "imei",
                          "imei2",
                          "meid",
                          "ecid",
                          "modelNumber",
                          "region",
                          "regionInfo",
                          "partNumber",
                          "hardwareModel",
                          "hardwarePlatform",
                          "cpuArchitecture",
                          "deviceColor",
                          "activationState",
                          "mlbSerial",
                          "wifiMac",
                          "bluetoothMac",
                          "capacityGb",
                          "dungLuongGb",
                          "iccid",
                          "iccid2",
                          "simStatus",
                          "simTrayStatus",
                          "basebandVersion",
                          "basebandStatus",
                          "basebandCertId",
                          "basebandMasterKeyHash",
                          "carrierBundleInfoArray",
                          "simGid1"};

// The ten keys from iccid to simGid1 are the same as at the end of kThongSoAlways, so both records
// repeat the SIM and baseband readings.
const Keys kRawAlways = {"syscfgBase64",
                         "syscfgXml",
                         "authCpXml",
                         "dcpsecXml",
                         "aspStorageXml",
                         "panicLogRaw",
                         "boot-args",
                         "com.apple.System.boot-nonce",
                         "oblit-inprogress",
                         "iccid",
                         "iccid2",
                         "simStatus",
                         "simTrayStatus",
                         "basebandVersion",
                         "basebandStatus",
                         "basebandCertId",
                         "basebandMasterKeyHash",
                         "carrierBundleInfoArray",
                         "simGid1"};

// The nine optional keys form one block, from nandDefaultBitsPerCell to touchMtSn, between
// oblit-inprogress and iccid.
const Keys kRawAll = {"syscfgBase64",
                      "syscfgXml",
                      "authCpXml",
                      "dcpsecXml",
                      "aspStorageXml",
                      "panicLogRaw",
                      "boot-args",
                      "com.apple.System.boot-nonce",
                      "oblit-inprogress",
                      "nandDefaultBitsPerCell",
                      "nandVendor",
                      "nandSerial",
                      "batterySerial",
                      "batteryManufacturer",
                      "batteryChemId",
                      "batteryAlgoChemId",
                      "lcmSerial",
                      "touchMtSn",
                      "iccid",
                      "iccid2",
                      "simStatus",
                      "simTrayStatus",
                      "basebandVersion",
                      "basebandStatus",
                      "basebandCertId",
                      "basebandMasterKeyHash",
                      "carrierBundleInfoArray",
                      "simGid1"};

TEST(CableLogJsonTest, CrashFileEntryWritesBothMembers) {
  EXPECT_EQ(EncodeJson(CrashFileEntry{}), R"({"name":"","text":""})");
  // The text a"b plus a line feed is four characters. In the raw literal the quote and the line
  // feed are each two characters, a backslash and a letter or quote, so the encoded text is six
  // long.
  EXPECT_EQ(EncodeJson(CrashFileEntry{"panic-full-1.ips", "a\"b\n"}),
            R"({"name":"panic-full-1.ips","text":"a\"b\n"})");
}

TEST(CableLogJsonTest, ThongSoOmitsOnlyItsOptionalMembers) {
  ThongSoPayload empty;
  std::string json = EncodeJson(empty);
  // Comparing whole lists catches a member that was added, dropped or moved; the streamed text
  // shows which one when the check fails.
  EXPECT_EQ(memberNames(json), kThongSoAlways) << json;
  // A capacity of 0 is still written, unlike nandDefaultBitsPerCell in the raw section, which is
  // left out at 0.
  EXPECT_NE(json.find(R"("capacityGb":0,"dungLuongGb":0,)"), std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("carrierBundleInfoArray":[],)"), std::string::npos)
      << json;

  // Sets the nine members that may be left out. The capacities and the carrier list are written
  // either way and are set to check their values; the rest stay at their defaults.
  ThongSoPayload full;
  full.MEID = "m";
  full.ECID = "e";
  full.HardwarePlatform = "t8110";
  full.CPUArchitecture = "arm64e";
  full.DeviceColor = "1";
  full.ActivationState = "Activated";
  full.MLBSerial = "mlb";
  full.WiFiMAC = "w";
  full.BluetoothMAC = "b";
  full.CapacityGB = 256;
  full.DungLuongGB = 256;
  // The record holds the list through a shared pointer to const, so the list must be complete
  // before it is handed over. It has one map with one string value, which therefore stays quoted
  // as "1" in the output.
  full.CarrierBundleInfoArray = std::make_shared<const AnyList>(
      AnyList{AnyMap{{"CFBundleVersion", "1"}}});
  json = EncodeJson(full);
  EXPECT_EQ(memberNames(json), kThongSoAll) << json;
  EXPECT_NE(json.find(R"("carrierBundleInfoArray":[{"CFBundleVersion":"1"}],)"),
            std::string::npos)
      << json;
}

TEST(CableLogJsonTest, EmptyCarrierListIsAnArray) {
  ThongSoPayload t;
  // Covers both ways to have no carriers: a list that exists but has no elements, and, for the raw
  // record below, a member never assigned. Each must give [] so that a consumer always finds an
  // array.
  t.CarrierBundleInfoArray = std::make_shared<const AnyList>();
  EXPECT_NE(EncodeJson(t).find(R"("carrierBundleInfoArray":[])"),
            std::string::npos);
  RawForensicPayload r;
  EXPECT_NE(EncodeJson(r).find(R"("carrierBundleInfoArray":[])"),
            std::string::npos);
}

TEST(CableLogJsonTest, RawForensicOmitsOnlyItsOptionalMembers) {
  RawForensicPayload empty;
  std::string json = EncodeJson(empty);
  EXPECT_EQ(memberNames(json), kRawAlways) << json;
  // The prefix is cut inside the boot nonce's key. It shows that the leading raw texts are written
  // for a default record too.
  EXPECT_TRUE(json.starts_with(
      R"({"syscfgBase64":"","syscfgXml":"","authCpXml":"","dcpsecXml":"",)"
      R"("aspStorageXml":"","panicLogRaw":"","boot-args":"","com.apple.Sy)"))
      << json;

  RawForensicPayload full;
  full.NANDDefaultBitsPerCell = -1;  // only 0 is left out
  full.NANDVendor = "v";
  full.NANDSerial = "s";
  full.BatterySerial = "b";
  full.BatteryManufacturer = "m";
  full.BatteryChemID = "c";
  full.BatteryAlgoChemID = "a";
  full.LCMSerial = "l";
  full.TouchMtSN = "t";
  json = EncodeJson(full);
  EXPECT_EQ(memberNames(json), kRawAll) << json;
  // oblit-inprogress is never set here and is still written, with the optional block starting
  // right after it. The -1 appears as a bare number.
  EXPECT_NE(json.find(R"("oblit-inprogress":"","nandDefaultBitsPerCell":-1,)"),
            std::string::npos)
      << json;
}

TEST(CableLogJsonTest, PayloadMembersInOrderWithTheirOmitRules) {
  CableLogPayload empty;
  std::string json = EncodeJson(empty);
  // A default payload leaves out six members: resultId, deviceId, appVersion, pin, quanLy and
  // crashFiles. The maps basic, linhKien and gasGauge are written even with nothing in them.
  EXPECT_EQ(memberNames(json),
            (Keys{"platform", "schemaVersion", "mode", "thongSo", "basic",
                  "linhKien", "gasGauge", "rawForensic"}))
      << json;
  // With the three identifiers left out, thongSo follows mode directly. A schemaVersion of 0 is
  // written, not skipped.
  EXPECT_TRUE(json.starts_with(
      R"({"platform":"","schemaVersion":0,"mode":"","thongSo":{)"))
      << json;

  CableLogPayload full;
  full.Platform = "windows";
  full.SchemaVersion = 2;
  full.Mode = "quick";
  full.ResultID = "pc-1";
  full.DeviceID = "velmora-pc-windows";
  full.AppVersion = "pc-client-1.0.0";
  // The keys are given with b first, so finding a first in the text proves that the order comes
  // from the map.
  full.Basic = AnyMap{{"b", 1}, {"a", "x"}};
  full.Pin = AnyMap{{"nhietDoC", 29.5}};
  full.LinhKien = AnyMap{{"nandBits", 3}};
  full.QuanLy = AnyMap{{"khoaKichHoat", true}};
  // The bytes sit two maps deep, so the base64 rule is checked on nested values. The bytes 01 02
  // split into the six-bit groups 000000, 010000 and 001000 (the last filled with zeros), which
  // are A, Q and I; one = completes the group of four.
  full.GasGauge =
      AnyMap{{"BatteryData", AnyMap{{"Raw", AnyValue::Bytes("\x01\x02")}}}};
  full.CrashFiles = {{"a.ips", "x"}};
  json = EncodeJson(full);
  EXPECT_EQ(memberNames(json),
            (Keys{"platform", "schemaVersion", "mode", "resultId", "deviceId",
                  "appVersion", "thongSo", "basic", "pin", "linhKien", "quanLy",
                  "gasGauge", "rawForensic", "crashFiles"}))
      << json;
  EXPECT_TRUE(json.starts_with(
      R"({"platform":"windows","schemaVersion":2,"mode":"quick","resultId":"pc-1",)"
      R"("deviceId":"velmora-pc-windows","appVersion":"pc-client-1.0.0",)"))
      << json;
  // Map keys sorted, reals in their shortest form, bytes as base64.
  EXPECT_NE(
      json.find(R"("basic":{"a":"x","b":1},"pin":{"nhietDoC":29.5},)"
                R"("linhKien":{"nandBits":3},"quanLy":{"khoaKichHoat":true},)"
                R"("gasGauge":{"BatteryData":{"Raw":"AQI="}},)"),
      std::string::npos)
      << json;
  // The last brace closes the payload itself, so crashFiles is its final member.
  EXPECT_TRUE(json.ends_with(R"("crashFiles":[{"name":"a.ips","text":"x"}]})"))
      << json;
}

}  // namespace
}  // namespace velmora
