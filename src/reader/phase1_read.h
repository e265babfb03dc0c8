#ifndef VELMORA_READER_PHASE1_READ_H_
#define VELMORA_READER_PHASE1_READ_H_

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "reader/cable_log.h"

namespace velmora {

// Reads one device in one pass and builds its cable log.
//
// With `demo`, the reading is MakeDemoDeviceRead(udid): no tool is looked for
// or run, and the call cannot fail. Otherwise the libimobiledevice tools run
// one after another, each under its own limit and `ctx`: ideviceinfo for the
// default lockdown domain, "com.apple.disk_usage" and
// "com.apple.mobile.wireless_lockdown"; idevicediagnostics for the I/O Registry
// entries AppleSmartBattery, IODTNVRAM, AppleDiagnosticDataSysCfg,
// AppleAuthCPRelay, IOMobileFramebuffer (DCPSEC in its place when it gives no
// keys) and ASPStorage; idevicecrashreport for the panic and reset logs. `udid`
// goes to every tool untrimmed; a blank one means the tools' default device,
// and the record then takes the device's "UniqueDeviceID".
//
// Fails only with "chưa tìm thấy công cụ đọc cáp ideviceinfo trên máy (hoặc bật
// chế độ --demo để thử nghiệm)" when ideviceinfo is not found, and with "không
// đọc được thông số Lockdown từ iPhone: %w" (the run or parse error as the
// cause) when the default domain cannot be read; then no later tool starts.
// Every later failure, a missing idevicediagnostics or idevicecrashreport
// included, just leaves its fields empty. When `ctx` ends after the default
// domain was read, the running tool is killed, the remaining runs fail at once
// and a payload is still built. Thread-safe: concurrent calls run their own
// processes and folders.
Result<CableLogPayload> ReadIPhonePhase1(const Context& ctx,
                                         std::string_view udid, bool demo);

// The device reading of ReadIPhonePhase1 with `demo` off, before it becomes a
// payload: the same tool runs in the same order, the same two failures.
Result<DeviceRead> readIPhoneRecord(const Context& ctx, std::string_view udid);

}  // namespace velmora

#endif  // VELMORA_READER_PHASE1_READ_H_
