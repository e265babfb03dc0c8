#include "os/process.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "os/process_backend.h"

// A run, the same on every platform: refuse what must not start, resolve the
// program, start it, wait for one of the four things that end a run (the
// program's own end, the caller's context, the time limit, too much output),
// kill whatever is left, take the output that is there already, reap, and say
// how it ended. The system calls behind each step are the backend's.

namespace velmora {
namespace {

using Clock = Context::Clock;

// How long a wait lasts at most before the context, the limit and the child
// are looked at again; this bounds the reaction to a cancellation.
constexpr std::chrono::milliseconds kTick{20};

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return Format("%d s", d.count() / 1000);
  return Format("%d ms", d.count());
}

// The error of a run that the runner ended itself: kTimedOut, kCanceled or
// kOutputTooBig.
Error killedByRunnerError(ProcessEnd end, const Context& ctx,
                          const ProcessOptions& options) {
  switch (end) {
    case ProcessEnd::kTimedOut:
      return Error("signal: killed (time limit of " +
                   durationText(options.timeout) + " reached)");
    case ProcessEnd::kCanceled: {
      Status err = ctx.Err();
      return Error::Wrap("signal: killed (%w)",
                         err.ok() ? Error(Context::kCanceled) : err.error());
    }
    default:
      return Error(Format("signal: killed (output larger than %d bytes)",
                          options.max_output));
  }
}

Error noProgramError() { return Error("cannot start: no program given"); }

// The result of a run that must not start, because no program is given or the
// caller's context has ended already; nullopt when the run may go ahead.
std::optional<ProcessResult> refuseBeforeStart(
    const Context& ctx, const std::vector<std::string>& argv) {
  ProcessResult result;
  if (argv.empty()) {
    result.error = noProgramError();
    return result;
  }
  if (Status err = ctx.Err(); !err.ok()) {
    result.end = ProcessEnd::kCanceled;
    result.error = err.error();
    return result;
  }
  return std::nullopt;
}

// The path argv[0] is started from: a name is looked up along the search path,
// a path is taken as it is. An argument that holds a NUL byte is refused: the
// system would cut it there and the program would see another argument than
// the one given.
Result<std::string> startablePath(const std::vector<std::string>& argv) {
  const std::string& name = argv[0];
  std::string path = name;
  if (name.find_first_of(kProgramPathSeparators) == std::string::npos) {
    path = LookPath(name);
    if (path.empty()) {
      return CannotStart(
          name, std::string("executable file not found in ") + kSearchPathName);
    }
  }
  for (const std::string& arg : argv) {
    if (arg.find('\0') != std::string::npos) {
      return CannotStart(path, "argument holds a NUL byte");
    }
  }
  return path;
}

// Waits until the child ends (kExited), the caller's context ends
// (kCanceled), the time limit passes (kTimedOut) or the output passes its cap
// (kOutputTooBig), collecting output meanwhile.
ProcessEnd waitForChild(const Context& ctx,
                        std::optional<Clock::time_point> limit, Child& child,
                        CappedOutput& out) {
  for (;;) {
    if (child.Ended()) return ProcessEnd::kExited;
    if (ctx.Done()) return ProcessEnd::kCanceled;
    auto now = Clock::now();
    if (limit && now >= *limit) return ProcessEnd::kTimedOut;
    std::chrono::milliseconds most = kTick;
    if (limit) {
      most = std::min(
          most, std::chrono::ceil<std::chrono::milliseconds>(*limit - now));
    }
    child.Wait(ctx, most, out);
    if (out.too_big()) return ProcessEnd::kOutputTooBig;
  }
}

// Fills in how the run ended: `end` as the wait saw it (kExited when the
// child ended by itself), `exit` as the system reaped it.
void describeEnd(ProcessEnd end, const ChildExit& exit, const Context& ctx,
                 const ProcessOptions& options, ProcessResult& result) {
  if (end != ProcessEnd::kExited) {
    result.end = end;
    result.error = killedByRunnerError(end, ctx, options);
    return;
  }
  result.exit_status = static_cast<int>(exit.code);
  if (exit.signaled) {
    result.end = ProcessEnd::kSignaled;
    result.error = Error("signal: " + exit.signal_name);
    return;
  }
  result.end = ProcessEnd::kExited;
  // Windows has no signals: a crash is an exit code such as 0xC0000005, shown
  // as the unsigned number.
  if (exit.code != 0) result.error = Error(Format("exit status %d", exit.code));
}

std::atomic<int> g_detached_running{0};

}  // namespace

void CappedOutput::Append(std::string_view bytes) {
  if (cap_ != 0 && text_.size() + bytes.size() > cap_) {
    bytes = bytes.substr(0, cap_ - text_.size());
    too_big_ = true;
  }
  text_.append(bytes);
}

Error CannotStart(std::string_view program, std::string_view why) {
  return Error("cannot start " + std::string(program) + ": " +
               std::string(why));
}

ProcessResult RunProcess(const Context& ctx,
                         const std::vector<std::string>& argv,
                         const ProcessOptions& options) {
  if (auto refused = refuseBeforeStart(ctx, argv)) return *refused;
  ProcessResult result;
  std::optional<Clock::time_point> limit;
  if (options.timeout.count() > 0) limit = Clock::now() + options.timeout;

  Result<std::string> path = startablePath(argv);
  if (!path.ok()) {
    result.error = path.error();
    return result;
  }
  Result<std::unique_ptr<Child>> started =
      StartChild(argv, *path,
                 options.collect_output ? ChildStart::kCollectOutput
                                        : ChildStart::kDiscardOutput);
  if (!started.ok()) {
    result.error = started.error();
    return result;
  }
  Child& child = **started;

  CappedOutput out(result.output, options.max_output);
  ProcessEnd end = waitForChild(ctx, limit, child, out);
  // On a limit this ends the program; after a normal exit it ends whatever the
  // program left running (and which may hold the output open).
  child.KillAll();
  if (!out.too_big()) {
    // What the program wrote before it ended; nothing more is waited for.
    child.TakeRest(out);
    if (out.too_big() && end == ProcessEnd::kExited) {
      end = ProcessEnd::kOutputTooBig;
    }
  }
  describeEnd(end, child.Reap(), ctx, options, result);
  return result;
}

Status StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return noProgramError();
  Result<std::string> path = startablePath(argv);
  if (!path.ok()) return path.error();
  Result<std::unique_ptr<Child>> started =
      StartChild(argv, *path, ChildStart::kDetached);
  if (!started.ok()) return started.error();
  std::shared_ptr<Child> child = std::move(started.value());
  g_detached_running.fetch_add(1);
  try {
    std::thread([child] {
      child->Reap();
      g_detached_running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare. Letting go of the child waits for it on POSIX rather
    // than leave a zombie; on Windows nothing stays behind once its handles
    // are closed.
    child.reset();
    g_detached_running.fetch_sub(1);
  }
  return Status::Ok();
}

int DetachedProcessesRunning() { return g_detached_running.load(); }

}  // namespace velmora
