/*
 * Reads facts about processes from /proc: one function parses a single stat line, the other
 * collects the entry names that are numbers. A process may exit between the two calls, so a listed
 * ID can still give nullopt.
 */
#include "tests/support/proc_stat.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace velmora::test {

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name (field 2) may hold spaces and ")", so the fields are read
  // after its last ")".
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "7 (a) b) S 1 7" this leaves " S 1 7", which reads as state S, parent 1, group 7.
  std::istringstream rest(line.substr(close + 1));
  ProcStat stat;
  long parent = 0;
  long group = 0;
  if (!(rest >> stat.state >> parent >> group)) return std::nullopt;
  stat.parent = static_cast<pid_t>(parent);
  stat.group = static_cast<pid_t>(group);
  return stat;
}

std::vector<pid_t> ListProcessIds() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // The whole name must be digits to strtol: "42" passes, "self" and "4x" do not.
    if (end != entry->d_name && *end == '\0') {
      pids.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return pids;
}

}  // namespace velmora::test
