#ifndef VELMORA_BASE_PLATFORM_H_
#define VELMORA_BASE_PLATFORM_H_

#include <string>
#include <string_view>

#include "velmora/version.h"

namespace velmora {

// Trims and lower-cases a platform name: "mac", "osx", "macos" and "darwin"
// give "macos"; every other name, the empty one included, gives "windows".
std::string NormalizeClientPlatform(std::string_view name);

// The running operating system's name as the build knows it ("windows",
// "darwin", "linux", ...).
std::string_view HostOSName();
// NormalizeClientPlatform of HostOSName(): "windows" on Windows, "macos" on
// macOS (and "windows" on other hosts, which the service knows no name for).
std::string CurrentClientPlatform();
// True when the host's name is "windows" (letter case ignored).
bool HostIsWindows();

// Client identification sent to the analysis service.
inline constexpr std::string_view kClientName = "velmora-pc";
// "pc-client-" followed by the program's version ("pc-client-1.0.0").
inline constexpr std::string_view kAppVersion = "pc-client-" VELMORA_VERSION;
// "velmora-pc-" followed by CurrentClientPlatform().
std::string ClientDeviceID();

}  // namespace velmora

#endif  // VELMORA_BASE_PLATFORM_H_
