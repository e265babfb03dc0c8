/*
 * Builds the driver status report from two separate checks, a search for the ideviceinfo tool and
 * one usbmux device listing, and turns it into JSON. The listing's outcome (failed, empty or with
 * devices) together with the demo flag selects the readiness, the device list and one message
 * pair. Attached phones take precedence over the simulated one, which is added only when the
 * listing fails or finds nothing. No state is kept between calls.
 */
#include "usbmux/driver_status.h"

#include <utility>

#include "base/error.h"
#include "base/platform.h"
#include "reader/demo_device.h"
#include "reader/tool_runners.h"

namespace velmora {

namespace {

// Both languages travel together, so a branch that picks a message cannot update one and forget
// the other.
struct Messages {
  std::string vi;
  std::string en;
};

Messages demoFallbackMessages() {
  return {
      "Chế độ mô phỏng (--demo) đang bật · Sẵn sàng kiểm thử không cần cáp.",
      "Simulation mode (--demo) active · Ready to test without USB cable."};
}

// The failure messages name the host's default service, whatever endpoint was
// configured: they tell the user what to install, not what was asked.
Messages unreachableMessages() {
  // Any host other than Windows gets the macOS text.
  if (HostIsWindows()) {
    return {
        "Chưa kết nối được Apple Mobile Device Service (TCP 127.0.0.1:27015). "
        "Vui lòng cài Apple Devices hoặc iTunes bản Windows.",
        "Cannot connect to Apple Mobile Device Service (TCP 127.0.0.1:27015). "
        "Please install Apple Devices or iTunes for Windows."};
  }
  return {
      "Chưa kết nối được tiến trình usbmuxd (/var/run/usbmuxd) trên macOS. Hãy "
      "cắm cáp iPhone để kích hoạt dịch vụ.",
      "Cannot connect to usbmuxd (/var/run/usbmuxd) on macOS. Plug in an "
      "iPhone "
      "USB cable to activate the service."};
}

// Called only with phones that were really listed; the simulated one has its own message and is
// not counted here.
Messages devicesMessages(size_t count) {
  return {
      Format("Driver Apple sẵn sàng · Đã nhận %d iPhone qua cáp USB.", count),
      Format("Apple driver ready · Detected %d iPhone(s) via USB cable.",
             count)};
}

Messages demoDeviceMessages() {
  return {"Driver Apple sẵn sàng · Đang dùng iPhone mô phỏng (--demo).",
          "Apple driver ready · Using simulated iPhone (--demo)."};
}

Messages noDeviceMessages() {
  return {
      "Driver Apple sẵn sàng · Chưa thấy iPhone cắm cáp (hãy cắm cáp và bấm "
      "Tin "
      "cậy trên màn hình iPhone).",
      "Apple driver ready · No iPhone connected (plug in USB cable and tap "
      "Trust "
      "on iPhone)."};
}

}  // namespace

void WriteJson(JsonWriter& w, const DriverStatus& status) {
  w.BeginObject();
  writeMember(w, "platform", status.Platform);
  writeMember(w, "endpoint", status.Endpoint);
  writeMember(w, "driverReady", status.DriverReady);
  writeMember(w, "driverMessageVi", status.DriverMessageVi);
  writeMember(w, "driverMessageEn", status.DriverMessageEn);
  writeMember(w, "cliToolsReady", status.CLIToolsReady);
  writeMember(w, "demoMode", status.DemoMode);
  writeMember(w, "devices", status.Devices);
  w.EndObject();
}

// The values are fixed, so repeated demo reports list an identical device.
UsbmuxDevice makeDemoUsbmuxDevice() {
  UsbmuxDevice device;
  device.DeviceID = 1;
  device.UDID = std::string(kDemoUDID);
  device.ProductID = 4776;
  device.ModelHint = "iPhone 13 Pro Max (Mô phỏng / Demo)";
  device.ConnectionType = "USB";
  device.LocationID = 336592896;
  return device;
}

// The locator returns an empty path when it finds nothing. This one tool stands for the whole set.
bool hasIdeviceCLITools() { return !findToolBinary("ideviceinfo").empty(); }

DriverStatus CheckDriverStatus(const Context& ctx, std::string_view network,
                               std::string_view address, bool demo) {
  return checkDriverStatusWith(ctx, network, address, demo, hasIdeviceCLITools);
}

DriverStatus checkDriverStatusWith(const Context& ctx, std::string_view network,
                                   std::string_view address, bool demo,
                                   const std::function<bool()>& has_cli_tools) {
  DriverStatus status;
  status.Platform = CurrentClientPlatform();
  UsbmuxEndpoint endpoint = ChooseUsbmuxEndpoint(network, address);
  status.Endpoint = endpoint.Network + "://" + endpoint.Address;
  // Independent of the listing and of demo mode: a simulated phone does not make the tools count
  // as ready.
  status.CLIToolsReady = has_cli_tools();
  status.DemoMode = demo;

  Result<std::vector<UsbmuxDevice>> listed =
      ListUsbmuxDevicesFromAddr(ctx, endpoint.Network, endpoint.Address);
  Messages messages;
  if (!listed.ok()) {
    // The listing's own error is not shown: any failure means the service is
    // out of reach.
    status.DriverReady = demo;
    // Demo mode turns a failed listing into a ready report, with a message that differs from the
    // one for an empty listing.
    if (demo) {
      status.Devices.push_back(makeDemoUsbmuxDevice());
      messages = demoFallbackMessages();
    } else {
      messages = unreachableMessages();
    }
  } else {
    status.DriverReady = true;
    if (!listed->empty()) {
      // The list is moved out, so the count for the message has to come from status.Devices, not
      // from the listing result.
      status.Devices = std::move(listed.value());
      messages = devicesMessages(status.Devices.size());
    } else if (demo) {
      status.Devices.push_back(makeDemoUsbmuxDevice());
      messages = demoDeviceMessages();
    } else {
      messages = noDeviceMessages();
    }
  }
  // Each path above has assigned the messages exactly once, so neither text is empty here.
  status.DriverMessageVi = std::move(messages.vi);
  status.DriverMessageEn = std::move(messages.en);
  return status;
}

}  // namespace velmora
