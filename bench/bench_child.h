#ifndef VELMORA_BENCH_BENCH_CHILD_H_
#define VELMORA_BENCH_BENCH_CHILD_H_

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace velmora {

// A program that a benchmark started: asked to end with SIGTERM when the
// benchmark is done with it, killed when it has not ended within `stop_wait`,
// and always reaped.
struct BenchChild {
  pid_t pid = -1;
  std::chrono::milliseconds stop_wait{2000};

  BenchChild() = default;
  explicit BenchChild(std::chrono::milliseconds wait) : stop_wait(wait) {}
  BenchChild(const BenchChild&) = delete;
  BenchChild& operator=(const BenchChild&) = delete;
  ~BenchChild() { Stop(); }

  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    auto end = std::chrono::steady_clock::now() + stop_wait;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
};

}  // namespace velmora

#endif  // VELMORA_BENCH_BENCH_CHILD_H_
