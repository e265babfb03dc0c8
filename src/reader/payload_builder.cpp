#include "reader/payload_builder.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "base/platform.h"
#include "base/text.h"
#include "reader/plist_reader.h"
#include "reader/value_pickers.h"

namespace velmora {

namespace {

constexpr int64_t kSchemaVersion = 2;
constexpr std::string_view kMode = "quick";

const AnyMap* Ptr(const std::optional<AnyMap>& map) {
  return map ? &*map : nullptr;
}

// The flattened form of a registry entry; when the tool gave no usable map, the
// same from its raw text, so that an entry whose map was lost (or never made,
// as for the demo device) is still read. A raw text that does not parse leaves
// the map empty.
AnyMap FlattenWithFallback(const AnyMap* map, std::string_view raw) {
  AnyMap flat;
  if (map != nullptr) flattenMap(*map, flat);
  if (flat.empty() && !raw.empty()) {
    Result<AnyMap> parsed = ParsePlistBytes(raw);
    if (parsed.ok()) flattenMap(*parsed, flat);
  }
  return flat;
}

// `text` without any Unicode white space (base64 wrapped over tab-indented
// lines).
std::string RemoveSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    std::optional<char32_t> c = DecodeUtf8(text, pos);
    if (c && IsUnicodeSpace(*c)) continue;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

// The tool reports tenths of a degree Celsius.
double TemperatureC(int64_t tenths) {
  if (tenths <= 0) return 0;
  return std::round(static_cast<double>(tenths) / 10 * 10) / 10;
}

// Decimal gigabytes, halves away from zero, as the device's settings page shows
// them.
int64_t CapacityGB(int64_t bytes) {
  if (bytes <= 0) return 0;
  return static_cast<int64_t>(std::round(static_cast<double>(bytes) / 1e9));
}

// The model number with the region appended ("MLL93" + "VN/A"), unless the
// model number already carries it.
std::string PartNumber(const std::string& model, const std::string& region) {
  if (region.empty()) return model;
  std::string upper_model = ToUpper(model);
  std::string upper_region = ToUpper(region);
  if (upper_model.size() >= upper_region.size() &&
      upper_model.compare(upper_model.size() - upper_region.size(),
                          upper_region.size(), upper_region) == 0) {
    return model;
  }
  return model + region;
}

bool IsTrueText(const std::string& text) {
  std::string lowered = ToLower(text);
  return lowered == "true" || lowered == "1" || lowered == "yes";
}

std::string PanicLog(const std::vector<CrashFileEntry>& files) {
  for (const CrashFileEntry& file : files) {
    if (ToLower(file.Name).find("panic") != std::string::npos ||
        file.Text.find("panicString") != std::string::npos) {
      return file.Text;
    }
  }
  return "";
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string extractSysCfgBase64(const AnyMap* syscfg, std::string_view raw) {
  AnyMap flat;
  if (syscfg != nullptr) flattenMap(*syscfg, flat);
  if (flat.empty() && !IsBlank(raw)) {
    Result<AnyMap> parsed = ParsePlistBytes(raw);
    if (parsed.ok()) flattenMap(*parsed, flat);
  }
  for (std::string_view key :
       {"AppleDiagnosticDataSysCfg", "SysCfg", "syscfg"}) {
    const AnyValue* v = FindNonNull(flat, key);
    if (v == nullptr) continue;
    // Fewer than four bytes cannot be a blob (its magic alone is four).
    if (v->is_bytes() && v->as_bytes().size() >= 4) {
      return Base64Encode(v->as_bytes());
    }
    if (v->is_string() && !IsBlank(v->as_string())) {
      return std::string(TrimSpace(v->as_string()));
    }
  }
  // The raw text may hold the blob where the parsed map did not (an unparsable
  // document, or a value under another key).
  size_t open = raw.find("<data>");
  if (open != std::string_view::npos) {
    size_t begin = open + std::string_view("<data>").size();
    size_t close = raw.find("</data>", begin);
    if (close != std::string_view::npos) {
      return RemoveSpace(raw.substr(begin, close - begin));
    }
  }
  return "";
}

AnyListPtr extractSliceFromMaps(std::initializer_list<const AnyMap*> maps,
                                std::string_view key) {
  for (const AnyMap* map : maps) {
    if (map == nullptr) continue;
    const AnyValue* v = FindNonNull(*map, key);
    if (v != nullptr && v->is_list() && !v->as_list().empty())
      return v->list_ptr();
  }
  return nullptr;
}

CableLogPayload BuildCableLogPayload(std::string_view platform,
                                     const DeviceRead& read) {
  const std::string client_platform = NormalizeClientPlatform(platform);

  const AnyMap* lockdown = Ptr(read.LockdownInfo);
  const AnyMap* wireless = Ptr(read.WirelessLockdown);
  const AnyMap* disk = Ptr(read.DiskUsage);
  auto identity = [&](KeyList keys) {
    return pickMapString({lockdown, wireless, disk}, keys);
  };

  const std::string udid =
      firstNonEmptyStr({read.UDID, identity({"UniqueDeviceID", "UDID"})});
  const std::string product_version = identity({"ProductVersion"});
  const std::string model_number = identity({"ModelNumber"});
  const std::string region = identity({"RegionInfo"});
  const std::string iccid =
      identity({"IntegratedCircuitCardIdentity", "ICCID"});
  const std::string iccid2 =
      identity({"IntegratedCircuitCardIdentity2", "ICCID2"});
  const std::string sim_status = identity({"SIMStatus"});
  const std::string sim_tray_status = identity({"SIMTrayStatus"});
  const std::string baseband_version = identity({"BasebandVersion"});
  const std::string baseband_status = identity({"BasebandStatus"});
  const std::string baseband_cert_id = identity({"BasebandCertId"});
  const std::string baseband_key_hash = identity({"BasebandMasterKeyHash"});
  const std::string sim_gid1 = identity({"SIMGID1", "kCTSIMSupportSIMGID1"});
  const std::string device_name = identity({"DeviceName"});
  const std::string product_type = identity({"ProductType"});
  const std::string build_version = identity({"BuildVersion"});
  const std::string serial = identity({"SerialNumber"});
  const std::string imei = identity({"InternationalMobileEquipmentIdentity"});
  const std::string imei2 = identity({"InternationalMobileEquipmentIdentity2"});
  const std::string meid = identity({"MobileEquipmentIdentifier"});
  const std::string ecid = identity({"UniqueChipID"});
  const std::string hardware_model = identity({"HardwareModel"});
  const std::string hardware_platform = identity({"HardwarePlatform"});
  const std::string cpu_architecture = identity({"CPUArchitecture"});
  const std::string device_color = identity({"DeviceColor"});
  const std::string activation_state = identity({"ActivationState"});
  const std::string mlb_serial = identity({"MLBSerialNumber"});
  const std::string wifi_address = identity({"WiFiAddress"});
  const std::string bluetooth_address = identity({"BluetoothAddress"});

  const std::string part_number = PartNumber(model_number, region);

  AnyListPtr carriers = extractSliceFromMaps({lockdown, wireless, disk},
                                             "CarrierBundleInfoArray");
  if (!carriers) carriers = std::make_shared<AnyList>();

  const int64_t disk_bytes =
      pickMapInt64({lockdown, wireless, disk}, {"TotalDiskCapacity"});
  const int64_t capacity_gb = CapacityGB(disk_bytes);

  AnyMap battery;
  if (read.Battery) flattenMap(*read.Battery, battery);
  const AnyMap* b = &battery;
  const std::string battery_serial =
      pickMapString({b}, {"Serial", "BatterySerialNumber"});
  const std::string manufacturer = pickMapString({b}, {"Manufacturer"});
  const std::string chem_id = pickMapString({b}, {"ChemID"});
  const std::string algo_chem_id = pickMapString({b}, {"AlgoChemID"});
  const int64_t cycle_count = pickMapInt({b}, {"CycleCount"});
  const int64_t design_capacity = pickMapInt({b}, {"DesignCapacity"});
  const int64_t nominal_capacity = pickMapInt({b}, {"NominalChargeCapacity"});
  const int64_t raw_max_capacity = pickMapInt({b}, {"AppleRawMaxCapacity"});
  const int64_t raw_current_capacity =
      pickMapInt({b}, {"AppleRawCurrentCapacity"});
  const int64_t current_capacity = pickMapInt({b}, {"CurrentCapacity"});
  const int64_t voltage = pickMapInt({b}, {"Voltage"});
  const int64_t temperature = pickMapInt({b}, {"Temperature"});
  const int64_t instant_amperage = pickMapInt({b}, {"InstantAmperage"});
  const bool is_charging = pickMapBool({b}, {"IsCharging"});
  const double temperature_c = TemperatureC(temperature);

  const AnyMap display =
      FlattenWithFallback(Ptr(read.Display), read.DisplayRaw);
  const std::string panel_serial = pickMapString(
      {&display},
      {"Panel_ID", "PanelSerialNumber", "DisplayPanelSerialNumber"});
  const std::string touch_serial =
      pickMapString({&display}, {"MultiTouchSerialNumber"});

  const AnyMap storage =
      FlattenWithFallback(Ptr(read.Storage), read.StorageRaw);
  const int64_t bits_per_cell =
      pickMapInt({&storage}, {"default-bits-per-cell", "DefaultBitsPerCell"});
  const std::string nand_vendor =
      pickMapString({&storage}, {"Vendor", "Manufacturer", "NANDVendor"});
  const std::string nand_serial =
      pickMapString({&storage}, {"SerialNumber", "NANDSerialNumber"});

  AnyMap nvram;
  if (read.NVRAM) flattenMap(*read.NVRAM, nvram);
  const std::string boot_args = pickMapString({&nvram}, {"boot-args"});
  const std::string boot_nonce =
      pickMapString({&nvram}, {"com.apple.System.boot-nonce", "boot-nonce"});
  const std::string oblit = pickMapString({&nvram}, {"oblit-inprogress"});
  const std::string masked_account =
      pickMapString({&nvram}, {"fm-account-masked"});
  const std::string activation_lock =
      pickMapString({&nvram}, {"fm-activation-locked"});

  const std::string syscfg_base64 =
      extractSysCfgBase64(Ptr(read.SysCfg), read.SysCfgRaw);
  const std::string panic_log = PanicLog(read.CrashFiles);

  CableLogPayload p;
  p.SchemaVersion = kSchemaVersion;
  p.Mode = kMode;
  p.AppVersion = kAppVersion;
  p.Platform = client_platform;
  p.ResultID = "pc-" + std::to_string(NowMillis());
  p.DeviceID = std::string(kClientName) + "-" + client_platform;

  ThongSoPayload& t = p.ThongSo;
  t.UDID = udid;
  t.DeviceName = device_name;
  t.ProductType = product_type;
  t.ProductVersion = product_version;
  t.IOSVersion = product_version;
  t.BuildVersion = build_version;
  t.Serial = serial;
  t.IMEI = imei;
  t.IMEI2 = imei2;
  t.MEID = meid;
  t.ECID = ecid;
  t.ModelNumber = model_number;
  t.Region = region;
  t.RegionInfo = region;
  t.PartNumber = part_number;
  t.HardwareModel = hardware_model;
  t.HardwarePlatform = hardware_platform;
  t.CPUArchitecture = cpu_architecture;
  t.DeviceColor = device_color;
  t.ActivationState = activation_state;
  t.MLBSerial = mlb_serial;
  t.WiFiMAC = wifi_address;
  t.BluetoothMAC = bluetooth_address;
  t.CapacityGB = capacity_gb;
  t.DungLuongGB = capacity_gb;
  t.ICCID = iccid;
  t.ICCID2 = iccid2;
  t.SIMStatus = sim_status;
  t.SIMTrayStatus = sim_tray_status;
  t.BasebandVersion = baseband_version;
  t.BasebandStatus = baseband_status;
  t.BasebandCertID = baseband_cert_id;
  t.BasebandMasterKeyHash = baseband_key_hash;
  t.CarrierBundleInfoArray = carriers;
  t.SIMGID1 = sim_gid1;

  p.Basic = AnyMap{
      {"SerialNumber", serial},
      {"InternationalMobileEquipmentIdentity", imei},
      {"InternationalMobileEquipmentIdentity2", imei2},
      {"ModelNumber", model_number},
      {"RegionInfo", region},
      {"ProductType", product_type},
      {"ProductVersion", product_version},
      {"BuildVersion", build_version},
      {"MLBSerialNumber", mlb_serial},
      {"WiFiAddress", wifi_address},
      {"BluetoothAddress", bluetooth_address},
      {"DeviceColor", device_color},
      {"ActivationState", activation_state},
      {"TotalDiskCapacity", disk_bytes},
      {"IntegratedCircuitCardIdentity", iccid},
      {"IntegratedCircuitCardIdentity2", iccid2},
      {"SIMStatus", sim_status},
      {"SIMTrayStatus", sim_tray_status},
      {"BasebandVersion", baseband_version},
      {"BasebandStatus", baseband_status},
      {"BasebandCertId", baseband_cert_id},
      {"BasebandMasterKeyHash", baseband_key_hash},
      {"CarrierBundleInfoArray", carriers},
      {"SIMGID1", sim_gid1},
  };

  p.GasGauge = AnyMap{
      {"Serial", battery_serial},
      {"Manufacturer", manufacturer},
      {"CycleCount", cycle_count},
      {"DesignCapacity", design_capacity},
      {"NominalChargeCapacity", nominal_capacity},
      {"AppleRawMaxCapacity", raw_max_capacity},
      {"AppleRawCurrentCapacity", raw_current_capacity},
      {"CurrentCapacity", current_capacity},
      {"Voltage", voltage},
      {"TemperatureC", temperature_c},
      {"InstantAmperage", instant_amperage},
      {"IsCharging", is_charging},
      {"ChemID", chem_id},
      {"AlgoChemID", algo_chem_id},
  };
  // The device's own BatteryData record, from the top level of the entry (not
  // the flattened map, where a deeper BatteryData could stand in for it).
  if (read.Battery) {
    const AnyValue* battery_data = FindNonNull(*read.Battery, "BatteryData");
    if (battery_data != nullptr && battery_data->is_map()) {
      p.GasGauge.emplace("BatteryData", *battery_data);
    }
  }

  p.Pin = AnyMap{
      {"cycleCount", cycle_count},
      {"designCapacity", design_capacity},
      {"nominalCapacity", nominal_capacity},
      {"rawMaxCapacity", raw_max_capacity},
      {"dienApMv", voltage},
      {"nhietDoC", temperature_c},
  };

  p.LinhKien = AnyMap{
      {"mlb", mlb_serial},
      {"manHinh", panel_serial},
      {"manHinhSerial", panel_serial},
      {"camUngSerial", touch_serial},
      {"pin", battery_serial},
      {"pinSerial", battery_serial},
      {"nandVendor", nand_vendor},
      {"nandSerial", nand_serial},
      {"nandBits", bits_per_cell},
  };

  if (!masked_account.empty()) p.QuanLy.emplace("appleIdChe", masked_account);
  if (!activation_lock.empty()) {
    p.QuanLy.emplace("khoaKichHoat", IsTrueText(activation_lock));
  }
  if (!oblit.empty()) p.QuanLy.emplace("nvramXoa", oblit);

  RawForensicPayload& r = p.RawForensic;
  r.SysCfgBase64 = syscfg_base64;
  r.SysCfgXML = read.SysCfgRaw;
  r.AuthCPXML = read.AuthCPRaw;
  r.DCPSECXML = read.DisplayRaw;
  r.ASPStorageXML = read.StorageRaw;
  r.PanicLogRaw = panic_log;
  r.BootArgs = boot_args;
  r.SystemBootNonce = boot_nonce;
  r.OblitInProgress = oblit;
  r.NANDDefaultBitsPerCell = bits_per_cell;
  r.NANDVendor = nand_vendor;
  r.NANDSerial = nand_serial;
  r.BatterySerial = battery_serial;
  r.BatteryManufacturer = manufacturer;
  r.BatteryChemID = chem_id;
  r.BatteryAlgoChemID = algo_chem_id;
  r.LCMSerial = panel_serial;
  r.TouchMtSN = touch_serial;
  r.ICCID = iccid;
  r.ICCID2 = iccid2;
  r.SIMStatus = sim_status;
  r.SIMTrayStatus = sim_tray_status;
  r.BasebandVersion = baseband_version;
  r.BasebandStatus = baseband_status;
  r.BasebandCertID = baseband_cert_id;
  r.BasebandMasterKeyHash = baseband_key_hash;
  r.CarrierBundleInfoArray = carriers;
  r.SIMGID1 = sim_gid1;

  p.CrashFiles = read.CrashFiles;
  return p;
}

}  // namespace velmora
