#ifndef VELMORA_OS_PROCESS_H_
#define VELMORA_OS_PROCESS_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora {

// How a run ended.
enum class ProcessEnd {
  kNotStarted,    // the program could not be started (or the context had ended)
  kExited,        // the program exited by itself; see exit_status
  kSignaled,      // the program died of a signal that the runner did not send
  kTimedOut,      // killed because the run's own time limit passed
  kCanceled,      // killed because the caller's context ended
  kOutputTooBig,  // killed because its output passed ProcessOptions::max_output
};

struct ProcessOptions {
  // The run's own time limit; zero means none beyond the caller's context.
  std::chrono::milliseconds timeout{0};
  // Standard output is collected when true, sent to the null device otherwise.
  bool collect_output = true;
  // Most bytes of output kept; the program is killed when it prints more
  // (kOutputTooBig). Zero means no cap. The device tools run with 4 MiB
  // (kMaxToolOutput in reader/tool_runners.h, which says why).
  size_t max_output = 0;
};

struct ProcessResult {
  ProcessEnd end = ProcessEnd::kNotStarted;
  int exit_status = -1;  // with kExited: the status; with kSignaled: the signal
  std::string output;    // standard output as collected, also after a failure
  // Set unless the program exited with status 0. Texts: "cannot start PATH:
  // REASON", "exit status N", "signal: NAME" (e.g. "signal: segmentation
  // fault"), "signal: killed (time limit of 6 s reached)", "signal: killed
  // (%w)" with the context's error as the cause ("context canceled" or "context
  // deadline exceeded"), "signal: killed (output larger than N bytes)". When
  // the context has already ended before the start, the context's error itself
  // and kCanceled.
  Error error;

  // True when the program exited with status 0.
  bool ok() const { return end == ProcessEnd::kExited && exit_status == 0; }
  // OK, or `error`.
  Status status() const { return ok() ? Status::Ok() : Status(error); }
};

// Runs the program at argv[0] with the arguments argv[1..], without a shell,
// and waits for it. A name without "/" is looked up along the search path;
// anything else is used as the path. The program inherits the environment and
// the working folder; its standard input is the null device, its standard error
// is discarded, and no other descriptor of this process is open in it. It runs
// in a process group of its own. When `ctx` ends or options.timeout passes, the
// whole group is killed (within about 100 ms); when the program exits, whatever
// it left running in its group is killed too. The program is always reaped, and
// a descendant that keeps standard output open cannot make the call outlast its
// limit. An argument holding a NUL byte is refused before anything starts
// ("cannot start PATH: argument holds a NUL byte"). Never throws. Thread-safe;
// each call has its own child. REQUIRES: argv is not empty.
ProcessResult RunProcess(const Context& ctx,
                         const std::vector<std::string>& argv,
                         const ProcessOptions& options = {});

// Starts the program at argv[0] (looked up like RunProcess) with its arguments,
// without a shell and without waiting for it: standard input, output and error
// are the null device, no other descriptor is inherited, and the program gets a
// process group of its own so that a console interrupt does not reach it. It is
// reaped in the background, so it never stays a zombie. Fails with "cannot
// start PATH: REASON", also for an argument holding a NUL byte. Thread-safe.
Status StartDetached(const std::vector<std::string>& argv);

// How many programs started by StartDetached have not been reaped yet.
int DetachedProcessesRunning();

// The path of the running program's own executable; "" when the system cannot
// say.
std::string OwnExecutablePath();

// Looks `name` up along the executable search path (PATH): the first folder
// whose entry `name` is an executable file gives folder + "/" + name. Empty and
// relative folders of the path are skipped, so the current folder is never
// searched by accident. A name holding "/" is not looked up and gives "". ""
// when not found.
std::string LookPath(std::string_view name);

// True when the status of `path` can be read (symbolic links followed) and it
// is not a directory.
bool IsExistingNonDirectory(const std::string& path);

}  // namespace velmora

#endif  // VELMORA_OS_PROCESS_H_
