#ifndef VELMORA_BASE_CONTEXT_H_
#define VELMORA_BASE_CONTEXT_H_

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace velmora {

// Cancellation plus an optional deadline, passed first to every operation that
// can block. A derived context ends at the earlier of its own deadline and its
// parent's end; cancelling a parent cancels every context derived from it.
// Copies share state. Safe to use from several threads at once.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends by itself (it can still be cancelled).
  static Context Background();

  // A child that ends when `timeout` has passed, or earlier with this context.
  Context WithTimeout(Clock::duration timeout) const;
  // A child that ends at `deadline`, or earlier with this context.
  Context WithDeadline(Clock::time_point deadline) const;
  // A child that ends only when cancelled, or with this context.
  Context WithCancel() const;

  // Ends this context and every context derived from it. Idempotent.
  void Cancel() const;

  // True once the context was cancelled or its deadline has passed.
  bool Done() const;
  // OK while the context runs; afterwards "context canceled" or
  // "context deadline exceeded".
  Status Err() const;
  // The effective deadline (own or inherited), if any.
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline, at least zero; `fallback` when there is none.
  Clock::duration Remaining(Clock::duration fallback) const;

  // Blocks until the context ends or `timeout` passes; returns Done().
  bool WaitFor(Clock::duration timeout) const;

  // A stop token that is requested when the context is cancelled (not when the
  // deadline passes: pair it with Deadline() for that).
  std::stop_token token() const;

  static constexpr const char* kCanceled = "context canceled";
  static constexpr const char* kDeadlineExceeded = "context deadline exceeded";

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // A child with exactly `deadline` that also ends with this context.
  Context Derive(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<State> state_;
};

}  // namespace velmora

#endif  // VELMORA_BASE_CONTEXT_H_
