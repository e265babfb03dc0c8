#ifndef VELMORA_USBMUX_DRIVER_STATUS_H_
#define VELMORA_USBMUX_DRIVER_STATUS_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json_writer.h"
#include "usbmux/usbmux.h"

namespace velmora {

// Whether the Apple driver and the device-reading tools are ready, and which
// iPhones are attached, with a one-line message for the user in Vietnamese and
// English.
struct DriverStatus {
  std::string Platform;  // CurrentClientPlatform()
  std::string Endpoint;  // "network://address" of the usbmux service asked
  bool DriverReady = false;
  std::string DriverMessageVi;
  std::string DriverMessageEn;
  bool CLIToolsReady = false;  // ideviceinfo was found
  bool DemoMode = false;
  std::vector<UsbmuxDevice> Devices;  // written as [] when empty
  bool operator==(const DriverStatus&) const = default;
};

// All keys always: {"platform","endpoint","driverReady","driverMessageVi",
// "driverMessageEn","cliToolsReady","demoMode","devices"}.
void WriteJson(JsonWriter& w, const DriverStatus& status);

// The simulated phone listed in demo mode; its UDID is the simulated device
// read's.
UsbmuxDevice makeDemoUsbmuxDevice();

// True when the tool locator finds ideviceinfo.
bool hasIdeviceCLITools();

// Builds the status report: one tool search and one usbmux listing against the
// pair chosen by ChooseUsbmuxEndpoint (`network` and `address` are the start-up
// settings, either may be empty). Never fails: a listing that fails for any
// reason reports the driver as not ready, unless `demo` is on, in which case
// the demo device stands in. The messages of a failed listing always name the
// host's default service. The listing is bounded by `ctx` for connecting and by
// its own 1.5 s and 2.5 s limits. Thread-safe; nothing is shared between calls.
DriverStatus CheckDriverStatus(const Context& ctx, std::string_view network,
                               std::string_view address, bool demo);

// CheckDriverStatus with the tool search handed in, for tests that need a
// machine without ideviceinfo.
DriverStatus checkDriverStatusWith(const Context& ctx, std::string_view network,
                                   std::string_view address, bool demo,
                                   const std::function<bool()>& has_cli_tools);

}  // namespace velmora

#endif  // VELMORA_USBMUX_DRIVER_STATUS_H_
