/*
 * Builds the fixed reading of a simulated iPhone, so that code working on a DeviceRead can run
 * with no device attached. MakeDemoDeviceRead chooses the identifier, lets three helpers build the
 * lockdown, battery and NVRAM maps, and copies four property lists in as raw text. The payload
 * builder then takes its identity, battery and NVRAM values from the maps and its display and
 * storage values by parsing the texts. The shared constants are never modified, so calls do not
 * affect one another.
 */
#include "reader/demo_device.h"

#include <string>

#include "base/text.h"

namespace velmora {

namespace {

// Raw I/O-registry texts of the simulated iPhone, laid out as the diagnostics
// tool prints them (tab indentation, LF line ends) but without a DOCTYPE line
// or a final line break. Their maps stay absent in the reading so that the
// builder exercises its raw-text fallbacks.

// 12 bytes: "SCfg" and the little-endian 32-bit numbers 1 and 1.
constexpr std::string_view kSysCfgRaw =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>IORegistry</key>\n"
    "\t<dict>\n"
    "\t\t<key>AppleDiagnosticDataSysCfg</key>\n"
    "\t\t<data>U0NmZwEAAAABAAAA</data>\n"
    "\t</dict>\n"
    "</dict>\n"
    "</plist>";

// The payload builder passes this text on as AuthCPXML and looks up none of its keys.
constexpr std::string_view kAuthCPRaw =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>AuthPassed</key>\n"
    "\t<true/>\n"
    "\t<key>FdrValidationStatus</key>\n"
    "\t<string>Pass</string>\n"
    "\t<key>isTrusted</key>\n"
    "\t<true/>\n"
    "\t<key>IsAuthentic</key>\n"
    "\t<true/>\n"
    "</dict>\n"
    "</plist>";

// Panel_ID is the first key the builder tries for the panel serial, which it repeats in linhKien
// and as LCMSerial. It does not look up AlsH.
constexpr std::string_view kDisplayRaw =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>Panel_ID</key>\n"
    "\t<string>G9N145101ABCDEF12+00+C1+D2</string>\n"
    "\t<key>MultiTouchSerialNumber</key>\n"
    "\t<string>G9N145101TOUCH001</string>\n"
    "\t<key>AlsH</key>\n"
    "\t<string>ALSH-DEMO-OK-01</string>\n"
    "</dict>\n"
    "</plist>";

// The integer 3 becomes nandBits in linhKien and NANDDefaultBitsPerCell in the raw section.
constexpr std::string_view kStorageRaw =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>Vendor</key>\n"
    "\t<string>Kioxia</string>\n"
    "\t<key>SerialNumber</key>\n"
    "\t<string>KIOXIA-NAND-256G-01</string>\n"
    "\t<key>default-bits-per-cell</key>\n"
    "\t<integer>3</integer>\n"
    "</dict>\n"
    "</plist>";

// Each escape such as \t or \n counts as one byte. The same four lengths stand in
// demo_device_test.cpp, so an edit to a text must change both places.
static_assert(kSysCfgRaw.size() == 195);
static_assert(kAuthCPRaw.size() == 235);
static_assert(kDisplayRaw.size() == 272);
static_assert(kStorageRaw.size() == 247);

// Placeholders of the right shape; the same on every call.
constexpr std::string_view kBasebandMasterKeyHash =
    "9F4C2A71D3E85B60A7C19E2F4B6D8031";
// The tests require "0x" and 16 hexadecimal digits here, and 32 digits without lower-case letters
// in the hash.
constexpr std::string_view kBootNonce = "0x8d3a5c7e9b1f2046";

// Every value is a string, even those made of digits, and the tests fix the count at 24 entries.
// The builder joins ModelNumber and RegionInfo into the part number MLL93VN/A.
AnyMap demoLockdown(const std::string& udid) {
  return AnyMap{
      {"UniqueDeviceID", udid},
      {"DeviceName", "iPhone 13 Pro Max (Demo)"},
      {"ProductType", "iPhone14,3"},
      {"ProductVersion", "18.1"},
      {"BuildVersion", "22B83"},
      {"SerialNumber", "C39ZN123N70Y"},
      {"InternationalMobileEquipmentIdentity", "351243325645662"},
      {"ModelNumber", "MLL93"},
      {"RegionInfo", "VN/A"},
      {"HardwareModel", "D64AP"},
      {"HardwarePlatform", "t8110"},
      {"CPUArchitecture", "arm64e"},
      {"DeviceColor", "Graphite"},
      {"ActivationState", "Activated"},
      {"MLBSerialNumber", "C39145101ABCDEF12"},
      {"WiFiAddress", "AA:BB:CC:DD:EE:01"},
      {"BluetoothAddress", "AA:BB:CC:DD:EE:02"},
      {"IntegratedCircuitCardIdentity", "89840480001234567890"},
      {"SIMStatus", "kCTSIMSupportSIMStatusReady"},
      {"SIMTrayStatus", "kCTSIMSupportSIMTrayInsertedWithSIM"},
      {"BasebandVersion", "4.10.02"},
      {"BasebandStatus", "BBInfoAvailable"},
      {"BasebandCertId", "12345678"},
      {"BasebandMasterKeyHash", kBasebandMasterKeyHash},
  };
}

// Temperature is in tenths of a degree, so 295 is reported as 29.5. The nested BatteryData repeats
// three top-level readings with equal values; keep them equal, because the builder flattens the
// entry before it looks up a key.
AnyMap demoBattery() {
  return AnyMap{
      {"Serial", "F8Y145101BATT0001"},
      {"Manufacturer", "Sunwoda"},
      {"CycleCount", 185},
      {"DesignCapacity", 4325},
      {"NominalChargeCapacity", 4022},
      {"AppleRawMaxCapacity", 4022},
      {"AppleRawCurrentCapacity", 3100},
      {"CurrentCapacity", 77},
      {"Voltage", 4120},
      {"Temperature", 295},
      {"InstantAmperage", -220},
      {"IsCharging", false},
      {"ChemID", "0x1204"},
      {"AlgoChemID", "0x1204"},
      {"BatteryData",
       AnyMap{
           {"CycleCount", 185},
           {"AppleRawMaxCapacity", 4022},
           {"ChemID", "0x1204"},
       }},
  };
}

// There is no fm-account-masked or fm-activation-locked key, so the builder adds neither
// appleIdChe nor khoaKichHoat to quanLy.
AnyMap demoNVRAM() {
  return AnyMap{
      {"boot-args", ""},
      {"com.apple.System.boot-nonce", kBootNonce},
      {"oblit-inprogress", ""},
  };
}

}  // namespace

DeviceRead MakeDemoDeviceRead(std::string_view udid) {
  std::string id = IsBlank(udid) ? std::string(kDemoUDID) : std::string(udid);
  DeviceRead read;
  read.UDID = id;
  read.LockdownInfo = demoLockdown(id);
  // The builder divides by 1e9 and rounds, giving 256 GB. The explicit int64_t fixes the value's
  // type, since the type of a literal this large differs between platforms.
  read.DiskUsage = AnyMap{{"TotalDiskCapacity", int64_t{256000000000}}};
  read.Battery = demoBattery();
  read.NVRAM = demoNVRAM();
  // The record's raw fields are strings, so these assignments copy the constants and the caller
  // may change its own texts.
  read.SysCfgRaw = kSysCfgRaw;
  read.AuthCPRaw = kAuthCPRaw;
  read.DisplayRaw = kDisplayRaw;
  read.StorageRaw = kStorageRaw;
  return read;
}

}  // namespace velmora
