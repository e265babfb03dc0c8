#ifndef VELMORA_READER_DEMO_DEVICE_H_
#define VELMORA_READER_DEMO_DEVICE_H_

#include <string_view>

#include "reader/cable_log.h"

namespace velmora {

// The default identifier of the simulated iPhone, shared with the demo usbmux
// device.
inline constexpr std::string_view kDemoUDID = "00008110-001A2B3C4D5E6F70";

// The fixed reading of the simulated iPhone. `udid` is stored untrimmed when it
// is not blank; otherwise kDemoUDID. Every call builds fresh maps. Cannot fail.
DeviceRead MakeDemoDeviceRead(std::string_view udid);

}  // namespace velmora

#endif  // VELMORA_READER_DEMO_DEVICE_H_
