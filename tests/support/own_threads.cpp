/*
 * Counts the threads of the calling process by walking the system's own listing, and gives 0 when
 * that listing cannot be opened.
 */
#include "tests/support/own_threads.h"

#if defined(_WIN32)
#include <windows.h>
// After windows.h:
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

namespace velmora::test {

size_t CountOwnThreads() {
  size_t count = 0;
#if defined(_WIN32)
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 entry{};
  // Thread32First fails unless dwSize already holds the structure's size.
  entry.dwSize = sizeof entry;
  DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot, &entry); more;
       more = Thread32Next(snapshot, &entry)) {
    // The snapshot holds the threads of all processes, so the owner must be compared.
    if (entry.th32OwnerProcessID == self) ++count;
  }
  CloseHandle(snapshot);
#else
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
#endif
  return count;
}

}  // namespace velmora::test
