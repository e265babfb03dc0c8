#ifndef VELMORA_UPLOADER_BROWSER_OPENER_H_
#define VELMORA_UPLOADER_BROWSER_OPENER_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora {

// Opens `url` in the user's default browser without waiting for it: on Windows
// through "rundll32 url.dll,FileProtocolHandler URL", on macOS through "open
// URL", elsewhere through "xdg-open URL", the program found along the search
// path and started without a shell. The URL is trimmed first. Fails with
// "đường dẫn URL rỗng" when nothing is left, with "chỉ mở được địa chỉ http://
// hoặc https:// trong trình duyệt" for any other kind of address (a file path,
// another scheme) or one holding control characters, and with the error of
// starting the program. Thread-safe.
Status OpenBrowserURL(const std::string& url);

// The command that opens the trimmed, checked `url` on this platform.
std::vector<std::string> browserOpenCommand(std::string_view url);

}  // namespace velmora

#endif  // VELMORA_UPLOADER_BROWSER_OPENER_H_
