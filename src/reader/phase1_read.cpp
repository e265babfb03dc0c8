/*
 * Runs the libimobiledevice command-line tools against one iPhone and gathers their output into a
 * single DeviceRead, from which the cable log payload is built. Control passes from
 * ReadIPhonePhase1 to readIPhoneRecord, which hands its half-filled record to readIORegistry for
 * the diagnostics part. The default lockdown read comes first and decides whether anything else
 * runs; each later step fills its own fields or leaves them empty, so a partial record is a valid
 * result.
 */
#include "reader/phase1_read.h"

#include <string>

#include "base/platform.h"
#include "reader/demo_device.h"
#include "reader/payload_builder.h"
#include "reader/tool_runners.h"
#include "reader/value_pickers.h"

namespace velmora {
namespace {

constexpr const char* kToolMissing =
    "chưa tìm thấy công cụ đọc cáp ideviceinfo trên máy (hoặc bật chế độ "
    "--demo để "
    "thử nghiệm)";
constexpr const char* kLockdownFailed =
    "không đọc được thông số Lockdown từ iPhone: %w";

// Turns a failed read into an absent value. The error is dropped here, so a caller cannot tell a
// refused domain from output that did not parse.
std::optional<AnyMap> optionalMap(Result<AnyMap> result) {
  if (!result.ok()) return std::nullopt;
  return std::move(result).value();
}

// The I/O Registry reads, in order. Only the display falls back to a second
// entry: newer devices publish the panel data under DCPSEC instead of
// IOMobileFramebuffer.
void readIORegistry(const Context& ctx, const std::string& tool,
                    std::string_view udid, DeviceRead& read) {
  read.Battery = runIdeviceDiagIOReg(ctx, tool, udid, "AppleSmartBattery").map;
  read.NVRAM = runIdeviceDiagIOReg(ctx, tool, udid, "IODTNVRAM").map;

  IORegRead syscfg =
      runIdeviceDiagIOReg(ctx, tool, udid, "AppleDiagnosticDataSysCfg");
  read.SysCfg = std::move(syscfg.map);
  read.SysCfgRaw = std::move(syscfg.raw);

  // Map and raw text are kept side by side because they can differ: output "auth text" is no
  // property list, so AuthCP stays unset while AuthCPRaw holds "auth text".
  IORegRead auth = runIdeviceDiagIOReg(ctx, tool, udid, "AppleAuthCPRelay");
  read.AuthCP = std::move(auth.map);
  read.AuthCPRaw = std::move(auth.raw);

  IORegRead display =
      runIdeviceDiagIOReg(ctx, tool, udid, "IOMobileFramebuffer");
  if (!display.map || display.map->empty()) {
    // Replaced even when DCPSEC gives nothing, raw text included.
    display = runIdeviceDiagIOReg(ctx, tool, udid, "DCPSEC");
  }
  read.Display = std::move(display.map);
  read.DisplayRaw = std::move(display.raw);

  IORegRead storage = runIdeviceDiagIOReg(ctx, tool, udid, "ASPStorage");
  read.Storage = std::move(storage.map);
  read.StorageRaw = std::move(storage.raw);
}

}  // namespace

Result<DeviceRead> readIPhoneRecord(const Context& ctx, std::string_view udid) {
  std::string info_tool = findToolBinary("ideviceinfo");
  if (info_tool.empty()) return Error(kToolMissing);

  DeviceRead read;
  read.UDID = std::string(udid);
  Result<AnyMap> lockdown = runIdeviceInfoPlist(ctx, info_tool, udid, "");
  if (!lockdown.ok()) return Error::Wrap(kLockdownFailed, lockdown.error());
  read.LockdownInfo = std::move(lockdown).value();
  if (udid.empty()) {
    // LockdownInfo was assigned just above, so the dereference holds. Only a zero-length udid gets
    // here; two spaces would stay in the record as two spaces.
    read.UDID = asString(FindKey(*read.LockdownInfo, "UniqueDeviceID"));
  }

  // Every later run keeps the udid as given, so an empty one keeps addressing
  // the tools' default device, the one that answered above.
  read.DiskUsage = optionalMap(
      runIdeviceInfoPlist(ctx, info_tool, udid, "com.apple.disk_usage"));
  read.WirelessLockdown = optionalMap(runIdeviceInfoPlist(
      ctx, info_tool, udid, "com.apple.mobile.wireless_lockdown"));

  if (std::string diag_tool = findToolBinary("idevicediagnostics");
      !diag_tool.empty()) {
    readIORegistry(ctx, diag_tool, udid, read);
  }

  if (std::string crash_tool = findToolBinary("idevicecrashreport");
      !crash_tool.empty()) {
    if (auto logs = collectCrashReportsCLI(ctx, crash_tool, udid)) {
      read.CrashFiles = std::move(*logs);
    }
  }

  return read;
}

Result<CableLogPayload> ReadIPhonePhase1(const Context& ctx,
                                         std::string_view udid, bool demo) {
  if (demo) {
    return BuildCableLogPayload(CurrentClientPlatform(),
                                MakeDemoDeviceRead(udid));
  }
  Result<DeviceRead> read = readIPhoneRecord(ctx, udid);
  // Handed on as it is, so the caller still reaches the cause that Error::Wrap attached.
  if (!read.ok()) return read.error();
  return BuildCableLogPayload(CurrentClientPlatform(), *read);
}

}  // namespace velmora
