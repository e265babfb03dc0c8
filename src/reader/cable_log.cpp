// The cable log's JSON form. Members go out in declared order; the members
// marked "omitted when empty" in cable_log.h are left out when their text is
// empty, their integer 0 or their collection has no entries. Everything else is
// always written.
//
//   {"platform", "schemaVersion", "mode", ["resultId"], ["deviceId"],
//   ["appVersion"],
//    "thongSo": {udid ... simGid1},
//    "basic": {...}, ["pin": {...}], "linhKien": {...}, ["quanLy": {...}],
//    "gasGauge": {...},
//    "rawForensic": {syscfgBase64 ... simGid1},
//    ["crashFiles": [{"name", "text"}, ...]]}
//
// Map members are written with their keys in ascending byte order, bytes as
// base64.

#include "reader/cable_log.h"

#include <string_view>

namespace velmora {

namespace {

void Member(JsonWriter& w, std::string_view key, const std::string& text) {
  w.Key(key);
  w.String(text);
}

void Member(JsonWriter& w, std::string_view key, int64_t n) {
  w.Key(key);
  w.Int(n);
}

void MemberIfSet(JsonWriter& w, std::string_view key, const std::string& text) {
  if (!text.empty()) Member(w, key, text);
}

void MemberIfSet(JsonWriter& w, std::string_view key, int64_t n) {
  if (n != 0) Member(w, key, n);
}

void MapMember(JsonWriter& w, std::string_view key, const AnyMap& map) {
  w.Key(key);
  WriteJson(w, map);
}

// The carrier list is always an array for the service, [] when the device gave
// none.
void ListMember(JsonWriter& w, std::string_view key, const AnyListPtr& list) {
  w.Key(key);
  if (list) {
    WriteJson(w, *list);
  } else {
    w.BeginArray();
    w.EndArray();
  }
}

}  // namespace

void WriteJson(JsonWriter& w, const CrashFileEntry& entry) {
  w.BeginObject();
  Member(w, "name", entry.Name);
  Member(w, "text", entry.Text);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ThongSoPayload& t) {
  w.BeginObject();
  Member(w, "udid", t.UDID);
  Member(w, "deviceName", t.DeviceName);
  Member(w, "productType", t.ProductType);
  Member(w, "productVersion", t.ProductVersion);
  Member(w, "iosVersion", t.IOSVersion);
  Member(w, "buildVersion", t.BuildVersion);
  Member(w, "serial", t.Serial);
  Member(w, "imei", t.IMEI);
  Member(w, "imei2", t.IMEI2);
  MemberIfSet(w, "meid", t.MEID);
  MemberIfSet(w, "ecid", t.ECID);
  Member(w, "modelNumber", t.ModelNumber);
  Member(w, "region", t.Region);
  Member(w, "regionInfo", t.RegionInfo);
  Member(w, "partNumber", t.PartNumber);
  Member(w, "hardwareModel", t.HardwareModel);
  MemberIfSet(w, "hardwarePlatform", t.HardwarePlatform);
  MemberIfSet(w, "cpuArchitecture", t.CPUArchitecture);
  MemberIfSet(w, "deviceColor", t.DeviceColor);
  MemberIfSet(w, "activationState", t.ActivationState);
  MemberIfSet(w, "mlbSerial", t.MLBSerial);
  MemberIfSet(w, "wifiMac", t.WiFiMAC);
  MemberIfSet(w, "bluetoothMac", t.BluetoothMAC);
  Member(w, "capacityGb", t.CapacityGB);
  Member(w, "dungLuongGb", t.DungLuongGB);
  Member(w, "iccid", t.ICCID);
  Member(w, "iccid2", t.ICCID2);
  Member(w, "simStatus", t.SIMStatus);
  Member(w, "simTrayStatus", t.SIMTrayStatus);
  Member(w, "basebandVersion", t.BasebandVersion);
  Member(w, "basebandStatus", t.BasebandStatus);
  Member(w, "basebandCertId", t.BasebandCertID);
  Member(w, "basebandMasterKeyHash", t.BasebandMasterKeyHash);
  ListMember(w, "carrierBundleInfoArray", t.CarrierBundleInfoArray);
  Member(w, "simGid1", t.SIMGID1);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const RawForensicPayload& r) {
  w.BeginObject();
  Member(w, "syscfgBase64", r.SysCfgBase64);
  Member(w, "syscfgXml", r.SysCfgXML);
  Member(w, "authCpXml", r.AuthCPXML);
  Member(w, "dcpsecXml", r.DCPSECXML);
  Member(w, "aspStorageXml", r.ASPStorageXML);
  Member(w, "panicLogRaw", r.PanicLogRaw);
  // The three NVRAM members keep the device's own variable names.
  Member(w, "boot-args", r.BootArgs);
  Member(w, "com.apple.System.boot-nonce", r.SystemBootNonce);
  Member(w, "oblit-inprogress", r.OblitInProgress);
  MemberIfSet(w, "nandDefaultBitsPerCell", r.NANDDefaultBitsPerCell);
  MemberIfSet(w, "nandVendor", r.NANDVendor);
  MemberIfSet(w, "nandSerial", r.NANDSerial);
  MemberIfSet(w, "batterySerial", r.BatterySerial);
  MemberIfSet(w, "batteryManufacturer", r.BatteryManufacturer);
  MemberIfSet(w, "batteryChemId", r.BatteryChemID);
  MemberIfSet(w, "batteryAlgoChemId", r.BatteryAlgoChemID);
  MemberIfSet(w, "lcmSerial", r.LCMSerial);
  MemberIfSet(w, "touchMtSn", r.TouchMtSN);
  Member(w, "iccid", r.ICCID);
  Member(w, "iccid2", r.ICCID2);
  Member(w, "simStatus", r.SIMStatus);
  Member(w, "simTrayStatus", r.SIMTrayStatus);
  Member(w, "basebandVersion", r.BasebandVersion);
  Member(w, "basebandStatus", r.BasebandStatus);
  Member(w, "basebandCertId", r.BasebandCertID);
  Member(w, "basebandMasterKeyHash", r.BasebandMasterKeyHash);
  ListMember(w, "carrierBundleInfoArray", r.CarrierBundleInfoArray);
  Member(w, "simGid1", r.SIMGID1);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const CableLogPayload& p) {
  w.BeginObject();
  Member(w, "platform", p.Platform);
  Member(w, "schemaVersion", p.SchemaVersion);
  Member(w, "mode", p.Mode);
  MemberIfSet(w, "resultId", p.ResultID);
  MemberIfSet(w, "deviceId", p.DeviceID);
  MemberIfSet(w, "appVersion", p.AppVersion);
  w.Key("thongSo");
  WriteJson(w, p.ThongSo);
  MapMember(w, "basic", p.Basic);
  if (!p.Pin.empty()) MapMember(w, "pin", p.Pin);
  MapMember(w, "linhKien", p.LinhKien);
  if (!p.QuanLy.empty()) MapMember(w, "quanLy", p.QuanLy);
  MapMember(w, "gasGauge", p.GasGauge);
  w.Key("rawForensic");
  WriteJson(w, p.RawForensic);
  if (!p.CrashFiles.empty()) {
    w.Key("crashFiles");
    WriteJson(w, p.CrashFiles);
  }
  w.EndObject();
}

}  // namespace velmora
