#include "base/context.h"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace velmora {

struct Context::State {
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
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context child = WithCancel();
  auto inherited = Deadline();
  child.state_->deadline =
      inherited && *inherited < deadline ? *inherited : deadline;
  return child;
}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  child->deadline = Deadline();
  std::weak_ptr<State> weak = child;
  child->forward.emplace(state_->source.get_token(),
                         std::function<void()>([weak] {
                           if (auto c = weak.lock()) {
                             c->source.request_stop();
                             std::lock_guard<std::mutex> lock(c->mu);
                             c->cv.notify_all();
                           }
                         }));
  return Context(std::move(child));
}

void Context::Cancel() const {
  state_->source.request_stop();
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->cv.notify_all();
}

bool Context::Done() const {
  if (state_->source.stop_requested()) return true;
  return state_->deadline && Clock::now() >= *state_->deadline;
}

Status Context::Err() const {
  if (state_->source.stop_requested()) return Error(kCanceled);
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
  auto until = Clock::now() + timeout;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait_until(lock, state_->source.get_token(), until,
                        [] { return false; });
  return Done();
}

std::stop_token Context::token() const { return state_->source.get_token(); }

}  // namespace velmora
