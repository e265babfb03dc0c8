#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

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
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace velmora
