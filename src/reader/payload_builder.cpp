#include "reader/payload_builder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "base/platform.h"
#include "base/text.h"
#include "reader/plist_reader.h"
#include "reader/tool_runners.h"
#include "reader/value_pickers.h"

// The builder reads the harvest in four steps, each giving a record of plain
// readings: identity (the lockdown domains), battery, components (display,
// storage) and NVRAM. The cable log is then filled section by section from
// those records, so that each reading is looked up once however many sections
// repeat it.

namespace velmora {

namespace {

constexpr int64_t kSchemaVersion = 2;
constexpr std::string_view kMode = "quick";

// What the identity maps (lockdown, wireless lockdown, disk usage) say.
struct IdentityReading {
  std::string udid;
  std::string product_version;
  std::string model_number;
  std::string region;
  std::string part_number;
  std::string iccid;
  std::string iccid2;
  std::string sim_status;
  std::string sim_tray_status;
  std::string baseband_version;
  std::string baseband_status;
  std::string baseband_cert_id;
  std::string baseband_key_hash;
  std::string sim_gid1;
  std::string device_name;
  std::string product_type;
  std::string build_version;
  std::string serial;
  std::string imei;
  std::string imei2;
  std::string meid;
  std::string ecid;
  std::string hardware_model;
  std::string hardware_platform;
  std::string cpu_architecture;
  std::string device_color;
  std::string activation_state;
  std::string mlb_serial;
  std::string wifi_address;
  std::string bluetooth_address;
  AnyListPtr carriers;     // never null
  int64_t disk_bytes = 0;  // as picked
  int64_t capacity_gb = 0;
};

// What the battery's registry entry says.
struct BatteryReading {
  std::string serial;
  std::string manufacturer;
  std::string chem_id;
  std::string algo_chem_id;
  int64_t cycle_count = 0;
  int64_t design_capacity = 0;
  int64_t nominal_capacity = 0;
  int64_t raw_max_capacity = 0;
  int64_t raw_current_capacity = 0;
  int64_t current_capacity = 0;
  int64_t voltage = 0;
  int64_t instant_amperage = 0;
  bool is_charging = false;
  double temperature_c = 0;
};

// What the display and storage entries say.
struct ComponentReading {
  std::string panel_serial;
  std::string touch_serial;
  int64_t bits_per_cell = 0;
  std::string nand_vendor;
  std::string nand_serial;
};

// What the NVRAM entry says.
struct NvramReading {
  std::string boot_args;
  std::string boot_nonce;
  std::string oblit;
  std::string masked_account;
  std::string activation_lock;
};

const AnyMap* mapOrNull(const std::optional<AnyMap>& map) {
  return map ? &*map : nullptr;
}

// The flattened form of a registry entry (empty when the entry is absent).
AnyMap flattened(const std::optional<AnyMap>& map) {
  AnyMap flat;
  if (map) flattenMap(*map, flat);
  return flat;
}

// The flattened form of a registry entry; when the tool gave no usable map, the
// same from its raw text, so that an entry whose map was lost (or never made,
// as for the demo device) is still read. A raw text that does not parse leaves
// the map empty.
AnyMap flattenWithFallback(const AnyMap* map, std::string_view raw) {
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
std::string removeSpace(std::string_view text) {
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
double temperatureC(int64_t tenths) {
  if (tenths <= 0) return 0;
  return std::round(static_cast<double>(tenths) / 10 * 10) / 10;
}

// Decimal gigabytes, halves away from zero, as the device's settings page shows
// them.
int64_t capacityGB(int64_t bytes) {
  if (bytes <= 0) return 0;
  return static_cast<int64_t>(std::round(static_cast<double>(bytes) / 1e9));
}

// The model number with the region appended ("MLL93" + "VN/A"), unless the
// model number already carries it.
std::string partNumber(const std::string& model, const std::string& region) {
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

bool isTrueText(const std::string& text) {
  std::string lowered = ToLower(text);
  return lowered == "true" || lowered == "1" || lowered == "yes";
}

// The raw texts of the harvest as the cable log may carry them. A text longer
// than one tool run may print cannot come from a run that succeeded and, like
// such a run, gives nothing; crash logs keep the count and size the collection
// allows. The reader already keeps to these bounds; holding them here as well
// bounds the cable log whatever filled the record.
std::string_view boundedRaw(const std::string& raw) {
  return raw.size() > kMaxToolOutput ? std::string_view() : raw;
}

std::vector<CrashFileEntry> boundedCrashFiles(
    const std::vector<CrashFileEntry>& files) {
  std::vector<CrashFileEntry> kept;
  for (const CrashFileEntry& file : files) {
    if (kept.size() >= kMaxCrashFiles) break;
    kept.push_back(CrashFileEntry{
        file.Name,
        file.Text.substr(0, std::min(file.Text.size(), kCrashFileCap))});
  }
  return kept;
}

std::string panicLog(const std::vector<CrashFileEntry>& files) {
  for (const CrashFileEntry& file : files) {
    if (ToLower(file.Name).find("panic") != std::string::npos ||
        file.Text.find("panicString") != std::string::npos) {
      return file.Text;
    }
  }
  return "";
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every identity reading looks at the lockdown domain first, then the wireless
// lockdown domain, then the disk-usage domain.
IdentityReading readIdentity(const DeviceRead& read) {
  const AnyMap* lockdown = mapOrNull(read.LockdownInfo);
  const AnyMap* wireless = mapOrNull(read.WirelessLockdown);
  const AnyMap* disk = mapOrNull(read.DiskUsage);
  auto text = [&](KeyList keys) {
    return pickMapString({lockdown, wireless, disk}, keys);
  };
  IdentityReading id;
  id.udid = firstNonEmptyStr({read.UDID, text({"UniqueDeviceID", "UDID"})});
  id.product_version = text({"ProductVersion"});
  id.model_number = text({"ModelNumber"});
  id.region = text({"RegionInfo"});
  id.iccid = text({"IntegratedCircuitCardIdentity", "ICCID"});
  id.iccid2 = text({"IntegratedCircuitCardIdentity2", "ICCID2"});
  id.sim_status = text({"SIMStatus"});
  id.sim_tray_status = text({"SIMTrayStatus"});
  id.baseband_version = text({"BasebandVersion"});
  id.baseband_status = text({"BasebandStatus"});
  id.baseband_cert_id = text({"BasebandCertId"});
  id.baseband_key_hash = text({"BasebandMasterKeyHash"});
  id.sim_gid1 = text({"SIMGID1", "kCTSIMSupportSIMGID1"});
  id.device_name = text({"DeviceName"});
  id.product_type = text({"ProductType"});
  id.build_version = text({"BuildVersion"});
  id.serial = text({"SerialNumber"});
  id.imei = text({"InternationalMobileEquipmentIdentity"});
  id.imei2 = text({"InternationalMobileEquipmentIdentity2"});
  id.meid = text({"MobileEquipmentIdentifier"});
  id.ecid = text({"UniqueChipID"});
  id.hardware_model = text({"HardwareModel"});
  id.hardware_platform = text({"HardwarePlatform"});
  id.cpu_architecture = text({"CPUArchitecture"});
  id.device_color = text({"DeviceColor"});
  id.activation_state = text({"ActivationState"});
  id.mlb_serial = text({"MLBSerialNumber"});
  id.wifi_address = text({"WiFiAddress"});
  id.bluetooth_address = text({"BluetoothAddress"});
  id.part_number = partNumber(id.model_number, id.region);
  id.carriers = extractSliceFromMaps({lockdown, wireless, disk},
                                     "CarrierBundleInfoArray");
  if (!id.carriers) id.carriers = std::make_shared<AnyList>();
  id.disk_bytes =
      pickMapInt64({lockdown, wireless, disk}, {"TotalDiskCapacity"});
  id.capacity_gb = capacityGB(id.disk_bytes);
  return id;
}

BatteryReading readBattery(const DeviceRead& read) {
  const AnyMap battery = flattened(read.Battery);
  const MapList b = {&battery};
  BatteryReading r;
  r.serial = pickMapString(b, {"Serial", "BatterySerialNumber"});
  r.manufacturer = pickMapString(b, {"Manufacturer"});
  r.chem_id = pickMapString(b, {"ChemID"});
  r.algo_chem_id = pickMapString(b, {"AlgoChemID"});
  r.cycle_count = pickMapInt(b, {"CycleCount"});
  r.design_capacity = pickMapInt(b, {"DesignCapacity"});
  r.nominal_capacity = pickMapInt(b, {"NominalChargeCapacity"});
  r.raw_max_capacity = pickMapInt(b, {"AppleRawMaxCapacity"});
  r.raw_current_capacity = pickMapInt(b, {"AppleRawCurrentCapacity"});
  r.current_capacity = pickMapInt(b, {"CurrentCapacity"});
  r.voltage = pickMapInt(b, {"Voltage"});
  r.temperature_c = temperatureC(pickMapInt(b, {"Temperature"}));
  r.instant_amperage = pickMapInt(b, {"InstantAmperage"});
  r.is_charging = pickMapBool(b, {"IsCharging"});
  return r;
}

ComponentReading readComponents(const DeviceRead& read) {
  const AnyMap display =
      flattenWithFallback(mapOrNull(read.Display), boundedRaw(read.DisplayRaw));
  const AnyMap storage =
      flattenWithFallback(mapOrNull(read.Storage), boundedRaw(read.StorageRaw));
  ComponentReading c;
  c.panel_serial = pickMapString({&display}, {"Panel_ID", "PanelSerialNumber",
                                              "DisplayPanelSerialNumber"});
  c.touch_serial = pickMapString({&display}, {"MultiTouchSerialNumber"});
  c.bits_per_cell =
      pickMapInt({&storage}, {"default-bits-per-cell", "DefaultBitsPerCell"});
  c.nand_vendor =
      pickMapString({&storage}, {"Vendor", "Manufacturer", "NANDVendor"});
  c.nand_serial =
      pickMapString({&storage}, {"SerialNumber", "NANDSerialNumber"});
  return c;
}

// NVRAM values usually arrive as data; asString gives their text when it is
// printable, else base64.
NvramReading readNvram(const DeviceRead& read) {
  const AnyMap nvram = flattened(read.NVRAM);
  const MapList n = {&nvram};
  NvramReading r;
  r.boot_args = pickMapString(n, {"boot-args"});
  r.boot_nonce =
      pickMapString(n, {"com.apple.System.boot-nonce", "boot-nonce"});
  r.oblit = pickMapString(n, {"oblit-inprogress"});
  r.masked_account = pickMapString(n, {"fm-account-masked"});
  r.activation_lock = pickMapString(n, {"fm-activation-locked"});
  return r;
}

// The normalised identity ("thongSo").
ThongSoPayload thongSoSection(const IdentityReading& id) {
  ThongSoPayload t;
  t.UDID = id.udid;
  t.DeviceName = id.device_name;
  t.ProductType = id.product_type;
  t.ProductVersion = id.product_version;
  t.IOSVersion = id.product_version;
  t.BuildVersion = id.build_version;
  t.Serial = id.serial;
  t.IMEI = id.imei;
  t.IMEI2 = id.imei2;
  t.MEID = id.meid;
  t.ECID = id.ecid;
  t.ModelNumber = id.model_number;
  t.Region = id.region;
  t.RegionInfo = id.region;
  t.PartNumber = id.part_number;
  t.HardwareModel = id.hardware_model;
  t.HardwarePlatform = id.hardware_platform;
  t.CPUArchitecture = id.cpu_architecture;
  t.DeviceColor = id.device_color;
  t.ActivationState = id.activation_state;
  t.MLBSerial = id.mlb_serial;
  t.WiFiMAC = id.wifi_address;
  t.BluetoothMAC = id.bluetooth_address;
  t.CapacityGB = id.capacity_gb;
  t.DungLuongGB = id.capacity_gb;
  t.ICCID = id.iccid;
  t.ICCID2 = id.iccid2;
  t.SIMStatus = id.sim_status;
  t.SIMTrayStatus = id.sim_tray_status;
  t.BasebandVersion = id.baseband_version;
  t.BasebandStatus = id.baseband_status;
  t.BasebandCertID = id.baseband_cert_id;
  t.BasebandMasterKeyHash = id.baseband_key_hash;
  t.CarrierBundleInfoArray = id.carriers;
  t.SIMGID1 = id.sim_gid1;
  return t;
}

// The identity under the device's own key names.
AnyMap basicSection(const IdentityReading& id) {
  return AnyMap{
      {"SerialNumber", id.serial},
      {"InternationalMobileEquipmentIdentity", id.imei},
      {"InternationalMobileEquipmentIdentity2", id.imei2},
      {"ModelNumber", id.model_number},
      {"RegionInfo", id.region},
      {"ProductType", id.product_type},
      {"ProductVersion", id.product_version},
      {"BuildVersion", id.build_version},
      {"MLBSerialNumber", id.mlb_serial},
      {"WiFiAddress", id.wifi_address},
      {"BluetoothAddress", id.bluetooth_address},
      {"DeviceColor", id.device_color},
      {"ActivationState", id.activation_state},
      {"TotalDiskCapacity", id.disk_bytes},
      {"IntegratedCircuitCardIdentity", id.iccid},
      {"IntegratedCircuitCardIdentity2", id.iccid2},
      {"SIMStatus", id.sim_status},
      {"SIMTrayStatus", id.sim_tray_status},
      {"BasebandVersion", id.baseband_version},
      {"BasebandStatus", id.baseband_status},
      {"BasebandCertId", id.baseband_cert_id},
      {"BasebandMasterKeyHash", id.baseband_key_hash},
      {"CarrierBundleInfoArray", id.carriers},
      {"SIMGID1", id.sim_gid1},
  };
}

// The battery under the device's own key names, with the device's own
// BatteryData record when it has one.
AnyMap gasGaugeSection(const BatteryReading& b, const DeviceRead& read) {
  AnyMap gauge{
      {"Serial", b.serial},
      {"Manufacturer", b.manufacturer},
      {"CycleCount", b.cycle_count},
      {"DesignCapacity", b.design_capacity},
      {"NominalChargeCapacity", b.nominal_capacity},
      {"AppleRawMaxCapacity", b.raw_max_capacity},
      {"AppleRawCurrentCapacity", b.raw_current_capacity},
      {"CurrentCapacity", b.current_capacity},
      {"Voltage", b.voltage},
      {"TemperatureC", b.temperature_c},
      {"InstantAmperage", b.instant_amperage},
      {"IsCharging", b.is_charging},
      {"ChemID", b.chem_id},
      {"AlgoChemID", b.algo_chem_id},
  };
  // BatteryData comes from the top level of the entry (not the flattened map,
  // where a deeper BatteryData could stand in for it).
  if (read.Battery) {
    const AnyValue* battery_data = FindNonNull(*read.Battery, "BatteryData");
    if (battery_data != nullptr && battery_data->is_map()) {
      gauge.emplace("BatteryData", *battery_data);
    }
  }
  return gauge;
}

// The battery summary ("pin").
AnyMap pinSection(const BatteryReading& b) {
  return AnyMap{
      {"cycleCount", b.cycle_count},
      {"designCapacity", b.design_capacity},
      {"nominalCapacity", b.nominal_capacity},
      {"rawMaxCapacity", b.raw_max_capacity},
      {"dienApMv", b.voltage},
      {"nhietDoC", b.temperature_c},
  };
}

// The serials of the replaceable parts ("linhKien").
AnyMap linhKienSection(const IdentityReading& id, const BatteryReading& b,
                       const ComponentReading& c) {
  return AnyMap{
      {"mlb", id.mlb_serial},
      {"manHinh", c.panel_serial},
      {"manHinhSerial", c.panel_serial},
      {"camUngSerial", c.touch_serial},
      {"pin", b.serial},
      {"pinSerial", b.serial},
      {"nandVendor", c.nand_vendor},
      {"nandSerial", c.nand_serial},
      {"nandBits", c.bits_per_cell},
  };
}

// The ownership flags ("quanLy"): only what the device reported.
AnyMap quanLySection(const NvramReading& n) {
  AnyMap quan_ly;
  if (!n.masked_account.empty())
    quan_ly.emplace("appleIdChe", n.masked_account);
  if (!n.activation_lock.empty()) {
    quan_ly.emplace("khoaKichHoat", isTrueText(n.activation_lock));
  }
  if (!n.oblit.empty()) quan_ly.emplace("nvramXoa", n.oblit);
  return quan_ly;
}

// The raw texts and low-level identifiers ("rawForensic").
RawForensicPayload rawForensicSection(const DeviceRead& read,
                                      const std::vector<CrashFileEntry>& crash,
                                      const IdentityReading& id,
                                      const BatteryReading& b,
                                      const ComponentReading& c,
                                      const NvramReading& n) {
  RawForensicPayload r;
  r.SysCfgBase64 =
      extractSysCfgBase64(mapOrNull(read.SysCfg), boundedRaw(read.SysCfgRaw));
  r.SysCfgXML = boundedRaw(read.SysCfgRaw);
  r.AuthCPXML = boundedRaw(read.AuthCPRaw);
  r.DCPSECXML = boundedRaw(read.DisplayRaw);
  r.ASPStorageXML = boundedRaw(read.StorageRaw);
  r.PanicLogRaw = panicLog(crash);
  r.BootArgs = n.boot_args;
  r.SystemBootNonce = n.boot_nonce;
  r.OblitInProgress = n.oblit;
  r.NANDDefaultBitsPerCell = c.bits_per_cell;
  r.NANDVendor = c.nand_vendor;
  r.NANDSerial = c.nand_serial;
  r.BatterySerial = b.serial;
  r.BatteryManufacturer = b.manufacturer;
  r.BatteryChemID = b.chem_id;
  r.BatteryAlgoChemID = b.algo_chem_id;
  r.LCMSerial = c.panel_serial;
  r.TouchMtSN = c.touch_serial;
  r.ICCID = id.iccid;
  r.ICCID2 = id.iccid2;
  r.SIMStatus = id.sim_status;
  r.SIMTrayStatus = id.sim_tray_status;
  r.BasebandVersion = id.baseband_version;
  r.BasebandStatus = id.baseband_status;
  r.BasebandCertID = id.baseband_cert_id;
  r.BasebandMasterKeyHash = id.baseband_key_hash;
  r.CarrierBundleInfoArray = id.carriers;
  r.SIMGID1 = id.sim_gid1;
  return r;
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
      return removeSpace(raw.substr(begin, close - begin));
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
  const IdentityReading identity = readIdentity(read);
  const BatteryReading battery = readBattery(read);
  const ComponentReading components = readComponents(read);
  const NvramReading nvram = readNvram(read);

  CableLogPayload p;
  p.SchemaVersion = kSchemaVersion;
  p.Mode = kMode;
  p.AppVersion = kAppVersion;
  p.Platform = client_platform;
  p.ResultID = "pc-" + std::to_string(nowMillis());
  p.DeviceID = std::string(kClientName) + "-" + client_platform;
  p.ThongSo = thongSoSection(identity);
  p.Basic = basicSection(identity);
  p.GasGauge = gasGaugeSection(battery, read);
  p.Pin = pinSection(battery);
  p.LinhKien = linhKienSection(identity, battery, components);
  p.QuanLy = quanLySection(nvram);
  p.CrashFiles = boundedCrashFiles(read.CrashFiles);
  p.RawForensic = rawForensicSection(read, p.CrashFiles, identity, battery,
                                     components, nvram);
  return p;
}

}  // namespace velmora
