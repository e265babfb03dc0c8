#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "os/posix_calls.h"

#if defined(__APPLE__)
#include <crt_externs.h>
#include <mach-o/dyld.h>
#endif

#if !defined(__APPLE__)
// POSIX leaves the declaration to the program.
extern char** environ;
#endif

// glibc 2.34 and later have a file action that closes every descriptor from a
// number up.
#if VELMORA_LINUX_CALLS && defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define VELMORA_SPAWN_CLOSEFROM 1
#else
#define VELMORA_SPAWN_CLOSEFROM 0
#endif

namespace velmora {
namespace {

#if !defined(__APPLE__) && !VELMORA_SPAWN_CLOSEFROM
// Descriptors from this number up are not looked at: the limit on open
// descriptors can be very high or absent, and each look is a system call
// before every spawn.
constexpr long kMostDescriptorsLookedAt = 65536;

// A close action for every descriptor above the standard three that is open
// now and would be inherited.
int closeEachInheritable(posix_spawn_file_actions_t& actions) {
  long most = kMostDescriptorsLookedAt;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < static_cast<rlim_t>(most)) {
    most = static_cast<long>(limit.rlim_cur);
  }
  for (int fd = 3; fd < most; ++fd) {
    int fd_flags = ::fcntl(fd, F_GETFD);
    if (fd_flags < 0 || (fd_flags & FD_CLOEXEC) != 0) continue;
    if (int err = posix_spawn_file_actions_addclose(&actions, fd); err != 0) {
      return err;
    }
  }
  return 0;
}
#endif

}  // namespace

int PipeCloseOnExec(int fds[2]) {
#if VELMORA_LINUX_CALLS
  return ::pipe2(fds, O_CLOEXEC);
#else
  if (::pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    int fd_flags = ::fcntl(fds[i], F_GETFD);
    if (fd_flags < 0 || ::fcntl(fds[i], F_SETFD, fd_flags | FD_CLOEXEC) != 0) {
      int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      fds[0] = fds[1] = -1;
      errno = err;
      return -1;
    }
  }
  return 0;
#endif
}

int CloseUnplacedDescriptorsOnSpawn(
    [[maybe_unused]] posix_spawn_file_actions_t& actions,
    [[maybe_unused]] short& flags) {
#if defined(__APPLE__)
  // Only the descriptors that the file actions place survive the exec.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
#elif VELMORA_SPAWN_CLOSEFROM
  return posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
  return closeEachInheritable(actions);
#endif
}

char** ProcessEnvironment() {
#if defined(__APPLE__)
  // A program's `environ` is not reachable from every kind of image on macOS;
  // this is the documented way to it.
  return *_NSGetEnviron();
#else
  return environ;
#endif
}

std::string ExecutablePathFromSystem() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // fails, giving the size needed
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return "";
  path.resize(std::strlen(path.c_str()));
  // The path is the one the program was started by, which may pass through
  // symbolic links (a Homebrew link in /opt/homebrew/bin, say); resolved, the
  // tools beside the real executable are found, as on Linux.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string real(resolved);
  ::free(resolved);
  return real;
#elif defined(__linux__)
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
#else
  return "";
#endif
}

}  // namespace velmora
