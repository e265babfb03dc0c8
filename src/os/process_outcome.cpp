/*
 * Holds two decisions and one text that a process run shares across platforms: whether to refuse a
 * start, what the error says when the runner kills the program, and where collected output is cut.
 * The functions keep no state between calls.
 */
#include "os/process_outcome.h"

#include <chrono>
#include <string>

namespace velmora {
namespace {

// Whole seconds drop the milliseconds: 6000 gives "6 s", 1500 gives "1500 ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return Format("%d s", d.count() / 1000);
  return Format("%d ms", d.count());
}

}  // namespace

Error killedByRunnerError(ProcessEnd end, const Context& ctx,
                          const ProcessOptions& options) {
  switch (end) {
    case ProcessEnd::kTimedOut:
      return Error("signal: killed (time limit of " +
                   durationText(options.timeout) + " reached)");
    case ProcessEnd::kCancelled: {
      Status err = ctx.Err();
      return Error::Wrap("signal: killed (%w)",
                         err.ok() ? Error(Context::kCanceled) : err.error());
    }
    default:
      return Error(Format("signal: killed (output larger than %d bytes)",
                          options.max_output));
  }
}

std::optional<ProcessResult> refuseBeforeStart(
    const Context& ctx, const std::vector<std::string>& argv) {
  ProcessResult result;
  if (argv.empty()) {
    result.error = Error("cannot start: no program given");
    return result;
  }
  if (Status err = ctx.Err(); !err.ok()) {
    result.end = ProcessEnd::kCancelled;
    result.error = err.error();
    return result;
  }
  return std::nullopt;
}

void appendCapped(std::string& out, std::string_view bytes, size_t cap,
                  bool& too_big) {
  // With a cap of 1000, 990 bytes held and 20 arriving, 10 are kept and the flag turns true;
  // exactly 1000 leaves it alone. `out` must not exceed the cap on entry, as the subtraction is
  // unsigned.
  if (cap != 0 && out.size() + bytes.size() > cap) {
    bytes = bytes.substr(0, cap - out.size());
    too_big = true;
  }
  out.append(bytes);
}

}  // namespace velmora
