#ifndef VELMORA_OS_PROCESS_BACKEND_H_
#define VELMORA_OS_PROCESS_BACKEND_H_

// What process.cpp asks of the system, one backend per platform
// (process_posix.cpp, process_windows.cpp). Every check, the wait for the
// child, how a run ended and every error text are process.cpp's; a backend
// starts, watches, kills and reaps. For os/process*.cpp only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora {

// A child's standard output as collected, kept within a cap.
class CappedOutput {
 public:
  // `cap` 0: no cap.
  CappedOutput(std::string& text, size_t cap) : text_(text), cap_(cap) {}
  // Appends `bytes`, keeping the text within the cap; what does not fit is
  // dropped and too_big() turns true.
  void Append(std::string_view bytes);
  bool too_big() const { return too_big_; }

 private:
  std::string& text_;
  size_t cap_;
  bool too_big_ = false;
};

// How a reaped child ended, as the system tells it.
struct ChildExit {
  bool signaled = false;    // ended by a signal (POSIX only)
  int64_t code = -1;        // the exit status, or the signal number
  std::string signal_name;  // with `signaled`: "segmentation fault", ...
};

enum class ChildStart {
  kCollectOutput,  // output to a pipe; the child with all it starts killable
  kDiscardOutput,  // the same, output to the null device
  kDetached,       // output to the null device, outside any group or job
};

// A started child. Not shared between threads.
class Child {
 public:
  virtual ~Child() = default;
  // True once the child has ended; it is not reaped yet.
  virtual bool Ended() = 0;
  // Waits at most `most` (less once output stops flowing, less when `ctx`
  // ends) for output or the child's end, appending what output came.
  virtual void Wait(const Context& ctx, std::chrono::milliseconds most,
                    CappedOutput& out) = 0;
  // Kills the child and whatever is left in its group or job, which may hold
  // the output open.
  virtual void KillAll() = 0;
  // Appends what output is there already, without waiting for more.
  virtual void TakeRest(CappedOutput& out) = 0;
  // Waits for the child to end, closes its output and reaps it.
  virtual ChildExit Reap() = 0;
};

// Starts `argv` at `path` (argv[0] resolved) with standard input and error on
// the null device, inheriting nothing else, in a process group (POSIX) or
// console process group and job (Windows) of its own. Fails with
// CannotStart(...). A Child destroyed without Reap() is killed first unless
// detached; on POSIX it is waited for, so that no zombie stays.
Result<std::unique_ptr<Child>> StartChild(const std::vector<std::string>& argv,
                                          const std::string& path,
                                          ChildStart how);

// "cannot start PROGRAM: WHY", the form of every failure to start.
Error CannotStart(std::string_view program, std::string_view why);

// The characters that make a program name a path that is not looked up ("/";
// on Windows also "\" and ":"), and how the search path is named in "not
// found" ("$PATH", "%PATH%").
extern const char kProgramPathSeparators[];
extern const char kSearchPathName[];

}  // namespace velmora

#endif  // VELMORA_OS_PROCESS_BACKEND_H_
