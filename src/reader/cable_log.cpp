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

// The carrier list is always an array for the service, [] when the device gave
// none.
void listMember(JsonWriter& w, std::string_view key, const AnyListPtr& list) {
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
  writeMember(w, "name", entry.Name);
  writeMember(w, "text", entry.Text);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ThongSoPayload& t) {
  w.BeginObject();
  writeMember(w, "udid", t.UDID);
  writeMember(w, "deviceName", t.DeviceName);
  writeMember(w, "productType", t.ProductType);
  writeMember(w, "productVersion", t.ProductVersion);
  writeMember(w, "iosVersion", t.IOSVersion);
  writeMember(w, "buildVersion", t.BuildVersion);
  writeMember(w, "serial", t.Serial);
  writeMember(w, "imei", t.IMEI);
  writeMember(w, "imei2", t.IMEI2);
  writeMemberIfSet(w, "meid", t.MEID);
  writeMemberIfSet(w, "ecid", t.ECID);
  writeMember(w, "modelNumber", t.ModelNumber);
  writeMember(w, "region", t.Region);
  writeMember(w, "regionInfo", t.RegionInfo);
  writeMember(w, "partNumber", t.PartNumber);
  writeMember(w, "hardwareModel", t.HardwareModel);
  writeMemberIfSet(w, "hardwarePlatform", t.HardwarePlatform);
  writeMemberIfSet(w, "cpuArchitecture", t.CPUArchitecture);
  writeMemberIfSet(w, "deviceColor", t.DeviceColor);
  writeMemberIfSet(w, "activationState", t.ActivationState);
  writeMemberIfSet(w, "mlbSerial", t.MLBSerial);
  writeMemberIfSet(w, "wifiMac", t.WiFiMAC);
  writeMemberIfSet(w, "bluetoothMac", t.BluetoothMAC);
  writeMember(w, "capacityGb", t.CapacityGB);
  writeMember(w, "dungLuongGb", t.DungLuongGB);
  writeMember(w, "iccid", t.ICCID);
  writeMember(w, "iccid2", t.ICCID2);
  writeMember(w, "simStatus", t.SIMStatus);
  writeMember(w, "simTrayStatus", t.SIMTrayStatus);
  writeMember(w, "basebandVersion", t.BasebandVersion);
  writeMember(w, "basebandStatus", t.BasebandStatus);
  writeMember(w, "basebandCertId", t.BasebandCertID);
  writeMember(w, "basebandMasterKeyHash", t.BasebandMasterKeyHash);
  listMember(w, "carrierBundleInfoArray", t.CarrierBundleInfoArray);
  writeMember(w, "simGid1", t.SIMGID1);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const RawForensicPayload& r) {
  w.BeginObject();
  writeMember(w, "syscfgBase64", r.SysCfgBase64);
  writeMember(w, "syscfgXml", r.SysCfgXML);
  writeMember(w, "authCpXml", r.AuthCPXML);
  writeMember(w, "dcpsecXml", r.DCPSECXML);
  writeMember(w, "aspStorageXml", r.ASPStorageXML);
  writeMember(w, "panicLogRaw", r.PanicLogRaw);
  // The three NVRAM members keep the device's own variable names.
  writeMember(w, "boot-args", r.BootArgs);
  writeMember(w, "com.apple.System.boot-nonce", r.SystemBootNonce);
  writeMember(w, "oblit-inprogress", r.OblitInProgress);
  writeMemberIfSet(w, "nandDefaultBitsPerCell", r.NANDDefaultBitsPerCell);
  writeMemberIfSet(w, "nandVendor", r.NANDVendor);
  writeMemberIfSet(w, "nandSerial", r.NANDSerial);
  writeMemberIfSet(w, "batterySerial", r.BatterySerial);
  writeMemberIfSet(w, "batteryManufacturer", r.BatteryManufacturer);
  writeMemberIfSet(w, "batteryChemId", r.BatteryChemID);
  writeMemberIfSet(w, "batteryAlgoChemId", r.BatteryAlgoChemID);
  writeMemberIfSet(w, "lcmSerial", r.LCMSerial);
  writeMemberIfSet(w, "touchMtSn", r.TouchMtSN);
  writeMember(w, "iccid", r.ICCID);
  writeMember(w, "iccid2", r.ICCID2);
  writeMember(w, "simStatus", r.SIMStatus);
  writeMember(w, "simTrayStatus", r.SIMTrayStatus);
  writeMember(w, "basebandVersion", r.BasebandVersion);
  writeMember(w, "basebandStatus", r.BasebandStatus);
  writeMember(w, "basebandCertId", r.BasebandCertID);
  writeMember(w, "basebandMasterKeyHash", r.BasebandMasterKeyHash);
  listMember(w, "carrierBundleInfoArray", r.CarrierBundleInfoArray);
  writeMember(w, "simGid1", r.SIMGID1);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const CableLogPayload& p) {
  w.BeginObject();
  writeMember(w, "platform", p.Platform);
  writeMember(w, "schemaVersion", p.SchemaVersion);
  writeMember(w, "mode", p.Mode);
  writeMemberIfSet(w, "resultId", p.ResultID);
  writeMemberIfSet(w, "deviceId", p.DeviceID);
  writeMemberIfSet(w, "appVersion", p.AppVersion);
  writeMember(w, "thongSo", p.ThongSo);
  writeMember(w, "basic", p.Basic);
  writeMemberIfSet(w, "pin", p.Pin);
  writeMember(w, "linhKien", p.LinhKien);
  writeMemberIfSet(w, "quanLy", p.QuanLy);
  writeMember(w, "gasGauge", p.GasGauge);
  writeMember(w, "rawForensic", p.RawForensic);
  writeMemberIfSet(w, "crashFiles", p.CrashFiles);
  w.EndObject();
}

}  // namespace velmora
