/*
 * Reduces a platform name to macos or windows, and builds the device identifier by passing the
 * compile-time host name through the same reduction.
 */
#include "base/platform.h"

#include "base/text.h"

namespace velmora {

std::string NormalizeClientPlatform(std::string_view name) {
  std::string lowered = ToLower(TrimSpace(name));
  // The match is exact once trimmed and lowered, so "macosx" falls through to windows.
  if (lowered == "mac" || lowered == "osx" || lowered == "macos" ||
      lowered == "darwin") {
    return "macos";
  }
  return "windows";
}

std::string_view HostOSName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string CurrentClientPlatform() {
  return NormalizeClientPlatform(HostOSName());
}

bool HostIsWindows() { return EqualFold(HostOSName(), "windows"); }

std::string ClientDeviceID() {
  return std::string(kClientName) + "-" + CurrentClientPlatform();
}

}  // namespace velmora
