#ifndef VELMORA_BASE_LOG_H_
#define VELMORA_BASE_LOG_H_

#include <string>
#include <string_view>

namespace velmora {

// Writes one line to standard error: the local date and time as
// "YYYY/MM/DD HH:MM:SS ", then `message`, then a line feed. Safe from any
// thread.
void LogLine(std::string_view message);

// The prefix LogLine puts before a message at the given time (seconds since the
// epoch, local time zone).
std::string LogPrefix(long long epoch_seconds);

}  // namespace velmora

#endif  // VELMORA_BASE_LOG_H_
