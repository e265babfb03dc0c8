#ifndef VELMORA_READER_CABLE_LOG_H_
#define VELMORA_READER_CABLE_LOG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/any_value.h"
#include "base/json_writer.h"

namespace velmora {

// One panic or reset log copied from the device.
struct CrashFileEntry {
  std::string Name;  // file name as the crash-report tool saved it
  std::string Text;  // content, at most the first 65,536 bytes
  bool operator==(const CrashFileEntry&) const = default;
};

// The raw harvest of one phase-1 read, untouched. An absent map means the tool
// was missing, the run failed or its output was not a property list; the
// builder treats absent and empty maps alike. Never serialised.
struct DeviceRead {
  std::string UDID;
  std::optional<AnyMap> LockdownInfo;
  std::optional<AnyMap> DiskUsage;
  std::optional<AnyMap> WirelessLockdown;
  std::optional<AnyMap> Battery;
  std::optional<AnyMap> NVRAM;
  std::optional<AnyMap> SysCfg;
  std::string SysCfgRaw;
  std::optional<AnyMap> AuthCP;
  std::string AuthCPRaw;
  std::optional<AnyMap> Display;
  std::string DisplayRaw;
  std::optional<AnyMap> Storage;
  std::string StorageRaw;
  std::vector<CrashFileEntry> CrashFiles;
  bool operator==(const DeviceRead&) const = default;
};

// Normalised device details ("thongSo": the device's identity and capacity).
struct ThongSoPayload {
  std::string UDID;
  std::string DeviceName;
  std::string ProductType;
  std::string ProductVersion;
  std::string IOSVersion;
  std::string BuildVersion;
  std::string Serial;
  std::string IMEI;
  std::string IMEI2;
  std::string MEID;  // omitted when empty
  std::string ECID;  // omitted when empty
  std::string ModelNumber;
  std::string Region;
  std::string RegionInfo;
  std::string PartNumber;
  std::string HardwareModel;
  std::string HardwarePlatform;  // omitted when empty
  std::string CPUArchitecture;   // omitted when empty
  std::string DeviceColor;       // omitted when empty
  std::string ActivationState;   // omitted when empty
  std::string MLBSerial;         // omitted when empty
  std::string WiFiMAC;           // omitted when empty
  std::string BluetoothMAC;      // omitted when empty
  int64_t CapacityGB = 0;
  int64_t DungLuongGB = 0;
  std::string ICCID;
  std::string ICCID2;
  std::string SIMStatus;
  std::string SIMTrayStatus;
  std::string BasebandVersion;
  std::string BasebandStatus;
  std::string BasebandCertID;
  std::string BasebandMasterKeyHash;
  AnyListPtr CarrierBundleInfoArray;  // written as [] when null or empty
  std::string SIMGID1;
  bool operator==(const ThongSoPayload&) const = default;
};

// Raw texts and low-level identifiers ("rawForensic").
struct RawForensicPayload {
  std::string SysCfgBase64;
  std::string SysCfgXML;
  std::string AuthCPXML;
  std::string DCPSECXML;
  std::string ASPStorageXML;
  std::string PanicLogRaw;
  std::string BootArgs;
  std::string SystemBootNonce;
  std::string OblitInProgress;
  int64_t NANDDefaultBitsPerCell = 0;  // omitted when 0
  std::string NANDVendor;              // omitted when empty
  std::string NANDSerial;              // omitted when empty
  std::string BatterySerial;           // omitted when empty
  std::string BatteryManufacturer;     // omitted when empty
  std::string BatteryChemID;           // omitted when empty
  std::string BatteryAlgoChemID;       // omitted when empty
  std::string LCMSerial;               // omitted when empty
  std::string TouchMtSN;               // omitted when empty
  std::string ICCID;
  std::string ICCID2;
  std::string SIMStatus;
  std::string SIMTrayStatus;
  std::string BasebandVersion;
  std::string BasebandStatus;
  std::string BasebandCertID;
  std::string BasebandMasterKeyHash;
  AnyListPtr CarrierBundleInfoArray;  // written as [] when null or empty
  std::string SIMGID1;
  bool operator==(const RawForensicPayload&) const = default;
};

// The cable log: the one JSON document uploaded to the analysis service.
struct CableLogPayload {
  std::string Platform;
  int64_t SchemaVersion = 0;
  std::string Mode;
  std::string ResultID;    // omitted when empty
  std::string DeviceID;    // omitted when empty
  std::string AppVersion;  // omitted when empty
  ThongSoPayload ThongSo;
  AnyMap Basic;
  AnyMap Pin;  // omitted when empty
  AnyMap LinhKien;
  AnyMap QuanLy;  // omitted when empty
  AnyMap GasGauge;
  RawForensicPayload RawForensic;
  std::vector<CrashFileEntry> CrashFiles;  // omitted when empty
  bool operator==(const CableLogPayload&) const = default;
};

void WriteJson(JsonWriter& w, const CrashFileEntry& entry);
void WriteJson(JsonWriter& w, const ThongSoPayload& thong_so);
void WriteJson(JsonWriter& w, const RawForensicPayload& raw);
void WriteJson(JsonWriter& w, const CableLogPayload& payload);

}  // namespace velmora

#endif  // VELMORA_READER_CABLE_LOG_H_
