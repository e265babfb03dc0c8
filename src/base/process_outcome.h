#ifndef VELMORA_BASE_PROCESS_OUTCOME_H_
#define VELMORA_BASE_PROCESS_OUTCOME_H_

// The parts of a run's outcome that both process backends describe the same
// way. For the backends only.

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace velmora {

// The error of a run that the runner itself ended: `end` is kTimedOut,
// kCancelled or kOutputTooBig ("signal: killed (time limit of 6 s reached)",
// "signal: killed (context canceled)" with the context's error attached,
// "signal: killed (output larger than N bytes)").
Error killedByRunnerError(ProcessEnd end, const Context& ctx,
                          const ProcessOptions& options);

}  // namespace velmora

#endif  // VELMORA_BASE_PROCESS_OUTCOME_H_
