#ifndef VELMORA_BENCH_BENCH_CHILD_H_
#define VELMORA_BENCH_BENCH_CHILD_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A loopback TCP port that is free now (bound and closed again, so that the
// program the benchmark starts next can bind it); -1 when none can be had.
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace velmora

#endif  // VELMORA_BENCH_BENCH_CHILD_H_
