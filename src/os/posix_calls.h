#ifndef VELMORA_OS_POSIX_CALLS_H_
#define VELMORA_OS_POSIX_CALLS_H_

// The system calls whose form differs between POSIX hosts, each chosen here
// once for the whole program: Linux has one-step forms (pipe2, accept4,
// eventfd, posix_spawn_file_actions_addclosefrom_np, /proc/self/exe) that
// macOS lacks. Every other file makes these calls through this header or
// net/socket_calls.h; scripts/check-platform-calls keeps it that way.
//
// VELMORA_LINUX_CALLS is 1 when this build makes the Linux forms, 0 when it
// makes the portable ones that macOS runs. The CMake option
// VELMORA_PORTABLE_POSIX forces the portable forms on Linux, so that they are
// built and tested on every change. For POSIX hosts only.

#if defined(_WIN32)
#error "os/posix_calls.h is for POSIX hosts"
#endif

#if defined(__linux__) && !defined(VELMORA_PORTABLE_POSIX)
#define VELMORA_LINUX_CALLS 1
#else
#define VELMORA_LINUX_CALLS 0
#endif

#include <spawn.h>

#include <string>

namespace velmora {

// Opens a pipe whose ends are both close-on-exec: fds[0] reads, fds[1]
// writes. Returns 0, or -1 with errno set and nothing left open. The portable
// form sets the flag a moment after the pipe exists; a child that another
// thread spawns in that moment gets the ends only where the spawn does not
// close what it was not given (see CloseUnplacedDescriptorsOnSpawn).
int PipeCloseOnExec(int fds[2]);

// Makes the posix_spawn described by `actions` and `flags` close in the child
// every descriptor above the standard three that the file actions do not
// place there: glibc's closefrom action on Linux, POSIX_SPAWN_CLOEXEC_DEFAULT
// on macOS. Elsewhere (and in the portable build on Linux) each descriptor
// below 65536 that is open at this call without close-on-exec (one inherited
// from the parent, or a library's: libcurl leaves its sockets so) gets a close
// action of its own; one opened by another thread between this call and the
// spawn would be inherited, which is why every descriptor of this program is
// opened close-on-exec. Call after the file actions that place 0, 1 and 2.
// Returns 0 or the error number of the failed file action.
int CloseUnplacedDescriptorsOnSpawn(posix_spawn_file_actions_t& actions,
                                    short& flags);

// The environment of this process, for posix_spawn.
char** ProcessEnvironment();

// The path of this program's executable with symbolic links resolved, as the
// system gives it (/proc/self/exe on Linux, _NSGetExecutablePath on macOS);
// "" when the system cannot say or has no such call.
std::string ExecutablePathFromSystem();

}  // namespace velmora

#endif  // VELMORA_OS_POSIX_CALLS_H_
