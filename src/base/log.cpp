#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#if defined(_WIN32)
#include <windows.h>

#include "base/windows_text.h"
#endif

namespace velmora {

std::string LogPrefix(long long epoch_seconds) {
  std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

void LogLine(std::string_view message) {
  static std::mutex mu;
  std::string line = LogPrefix(static_cast<long long>(std::time(nullptr)));
  line.append(message);
  line += '\n';
  std::lock_guard<std::mutex> lock(mu);
#if defined(_WIN32)
  // A Windows console shows UTF-8 bytes in its own code page, which garbles
  // Vietnamese; it is given the text as UTF-16 instead. Redirected output
  // stays UTF-8.
  HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode)) {
    std::fflush(stderr);
    std::wstring wide = WidenUtf8(line);
    DWORD written = 0;
    if (WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()),
                      &written, nullptr)) {
      return;
    }
  }
#endif
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace velmora
