#ifndef VELMORA_TESTS_SUPPORT_WAIT_H_
#define VELMORA_TESTS_SUPPORT_WAIT_H_

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/context.h"

namespace velmora::test {

// Looks at `done` every `every` until it holds or `limit` has passed. Returns
// whether it held. For waiting on the event a test means (a marker file, a
// process started, a connection accepted) instead of a fixed pause. A `done`
// that scans all of /proc wants a longer `every`, so as not to crowd the
// program under test on a loaded machine.
inline bool WaitUntil(
    const std::function<bool()>& done,
    std::chrono::milliseconds limit = std::chrono::seconds(20),
    std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// True when `path` names an existing file (a marker a fake tool touches).
inline bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Cancels `ctx` from a thread of its own as soon as `ready` holds, so that a
// test cancels an operation once it has reached the point the test is about
// (a tool started, a request received). After `limit` without `ready` it
// cancels anyway, so the operation under test cannot hang the test;
// `ReadySeen()` then says false and the test should fail on it. Joins its
// thread on destruction.
class CancelWhen {
 public:
  CancelWhen(Context ctx, std::function<bool()> ready,
             std::chrono::milliseconds limit = std::chrono::seconds(20))
      : thread_([this, ctx, ready = std::move(ready), limit] {
          bool seen = WaitUntil([&] { return stop_.load() || ready(); }, limit);
          ready_seen_ = seen && !stop_.load();
          canceled_at_ = Clock::now().time_since_epoch().count();
          ctx.Cancel();
        }) {}
  ~CancelWhen() {
    stop_ = true;
    thread_.join();
  }
  CancelWhen(const CancelWhen&) = delete;
  CancelWhen& operator=(const CancelWhen&) = delete;

  // Whether `ready` held before the cancellation (valid once the operation
  // under test has returned, which the cancellation ensures).
  bool ReadySeen() const { return ready_seen_.load(); }
  // The moment of the cancellation; the epoch value until it happened.
  std::chrono::steady_clock::time_point CanceledAt() const {
    return Clock::time_point(Clock::duration(canceled_at_.load()));
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> ready_seen_{false};
  std::atomic<Clock::rep> canceled_at_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace velmora::test

#endif  // VELMORA_TESTS_SUPPORT_WAIT_H_
