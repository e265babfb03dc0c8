#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace velmora {

namespace {

// Why a context ended; the first reason sticks, so a context whose deadline
// passed still reports the deadline when it is cancelled afterwards.
enum Reason : int { kRunning, kCanceledReason, kDeadlineReason };

// `t + d`, held at the clock's range instead of overflowing (a timeout of
// duration::max() means "no limit in practice").
Context::Clock::time_point addSaturated(Context::Clock::time_point t,
                                        Context::Clock::duration d) {
  using Clock = Context::Clock;
  if (d > Clock::duration::zero() && t > Clock::time_point::max() - d) {
    return Clock::time_point::max();
  }
  if (d < Clock::duration::zero() && t < Clock::time_point::min() - d) {
    return Clock::time_point::min();
  }
  return t + d;
}

}  // namespace

struct Context::State {
  // Records why the context ends, then ends it. Safe from any thread.
  void Stop() {
    int expected = kRunning;
    int why = deadline && Clock::now() >= *deadline ? kDeadlineReason
                                                    : kCanceledReason;
    reason.compare_exchange_strong(expected, why);
    source.request_stop();
    std::lock_guard<std::mutex> lock(mu);
    cv.notify_all();
  }

  std::atomic<int> reason{kRunning};
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's callbacks alive
  std::mutex mu;
  std::condition_variable_any cv;
  // Forwards the parent's cancellation; destroyed with this state.
  std::optional<std::stop_callback<std::function<void()>>> forward;
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(addSaturated(Clock::now(), timeout));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto inherited = Deadline();
  return Derive(inherited && *inherited < deadline ? *inherited : deadline);
}

Context Context::WithCancel() const { return Derive(Deadline()); }

// The child's deadline is set before the forwarding callback is registered: the
// callback may run at once (parent already ended) or on another thread, and
// reads it.
Context Context::Derive(std::optional<Clock::time_point> deadline) const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  child->deadline = deadline;
  std::weak_ptr<State> weak = child;
  child->forward.emplace(state_->source.get_token(),
                         std::function<void()>([weak] {
                           if (auto c = weak.lock()) c->Stop();
                         }));
  return Context(std::move(child));
}

void Context::Cancel() const { state_->Stop(); }

bool Context::Done() const {
  if (state_->source.stop_requested()) return true;
  return state_->deadline && Clock::now() >= *state_->deadline;
}

Status Context::Err() const {
  if (state_->source.stop_requested()) {
    return Error(state_->reason.load() == kDeadlineReason ? kDeadlineExceeded
                                                          : kCanceled);
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    return Error(kDeadlineExceeded);
  }
  return Status::Ok();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return state_->deadline;
}

Context::Clock::duration Context::Remaining(Clock::duration fallback) const {
  if (!state_->deadline) return fallback;
  auto left = *state_->deadline - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

bool Context::WaitFor(Clock::duration timeout) const {
  auto until = addSaturated(Clock::now(), timeout);
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait_until(lock, state_->source.get_token(), until,
                        [] { return false; });
  return Done();
}

std::stop_token Context::token() const { return state_->source.get_token(); }

}  // namespace velmora
