#ifndef VELMORA_TESTS_SUPPORT_PROC_STAT_H_
#define VELMORA_TESTS_SUPPORT_PROC_STAT_H_

#include <sys/types.h>

#include <optional>
#include <vector>

namespace velmora::test {

// What /proc/PID/stat says of a process. Linux only.
struct ProcStat {
  char state = 0;  // R, S, D, T, Z (a zombie), X (dead), ...
  pid_t parent = 0;
  pid_t group = 0;
};

// The stat line of process `pid`; nullopt when the process is gone.
std::optional<ProcStat> ReadProcStat(pid_t pid);

// The IDs of the processes /proc lists at this moment, in no set order.
std::vector<pid_t> ListProcessIds();

}  // namespace velmora::test

#endif  // VELMORA_TESTS_SUPPORT_PROC_STAT_H_
