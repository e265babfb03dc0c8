#include "uploader/browser_opener.h"

#include <string>

#include "base/text.h"
#include "os/process.h"

namespace velmora {
namespace {

constexpr const char* kEmptyURL = "đường dẫn URL rỗng";
constexpr const char* kNotWebURL =
    "chỉ mở được địa chỉ http:// hoặc https:// trong trình duyệt";

// Only web addresses go to the system's URL handler: it would as readily run a
// local program given a file path or another scheme, and the report address
// comes from the network.
bool isWebURL(std::string_view url) {
  std::string_view rest;
  if (HasPrefixFold(url, "http://")) {
    rest = url.substr(7);
  } else if (HasPrefixFold(url, "https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/') return false;  // no host
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> browserOpenCommand(std::string_view url) {
#if defined(_WIN32)
  return {"rundll32", "url.dll,FileProtocolHandler", std::string(url)};
#elif defined(__APPLE__)
  return {"open", std::string(url)};
#else
  return {"xdg-open", std::string(url)};
#endif
}

Status OpenBrowserURL(const std::string& url) {
  std::string_view trimmed = TrimSpace(url);
  if (trimmed.empty()) return Error(kEmptyURL);
  if (!isWebURL(trimmed)) return Error(kNotWebURL);
  return StartDetached(browserOpenCommand(trimmed));
}

}  // namespace velmora
