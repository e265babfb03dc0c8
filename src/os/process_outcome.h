#ifndef VELMORA_BASE_PROCESS_OUTCOME_H_
#define VELMORA_BASE_PROCESS_OUTCOME_H_

// The parts of a run's outcome that both process backends describe the same
// way. For the backends only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "os/process.h"

namespace velmora {

// The error of a run that the runner itself ended: `end` is kTimedOut,
// kCancelled or kOutputTooBig ("signal: killed (time limit of 6 s reached)",
// "signal: killed (context canceled)" with the context's error attached,
// "signal: killed (output larger than N bytes)").
Error killedByRunnerError(ProcessEnd end, const Context& ctx,
                          const ProcessOptions& options);

// The result of a run that must not start: no program given, or the caller's
// context already ended; nullopt when the run may go ahead.
std::optional<ProcessResult> refuseBeforeStart(
    const Context& ctx, const std::vector<std::string>& argv);

// Appends `bytes` to `out`, keeping `out` within `cap` bytes (0: no cap); sets
// `too_big` when something had to be left out.
void appendCapped(std::string& out, std::string_view bytes, size_t cap,
                  bool& too_big);

}  // namespace velmora

#endif  // VELMORA_BASE_PROCESS_OUTCOME_H_
