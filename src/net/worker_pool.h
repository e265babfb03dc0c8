#ifndef VELMORA_NET_WORKER_POOL_H_
#define VELMORA_NET_WORKER_POOL_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {

// Threads that run the HTTP server's handlers, kept for reuse: starting a
// thread for every request costs more than most handlers. A thread idle for
// `idle_limit` ends, so that after a burst of requests the process goes back to
// the threads it had before. Safe to use from several threads at once.
class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idle_limit);
  // Ends every worker (see StopAll).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on an idle worker or a new one, and returns at once; the
  // threads of workers that have ended are joined here. Throws
  // std::system_error when no thread can be started (the task is not run).
  void Run(std::function<void()> task);

  // Ends every worker and waits for their threads.
  // REQUIRES: no task is still running or about to be handed over.
  void StopAll();

 private:
  struct Worker {
    std::thread thread;
    std::condition_variable cv;
    std::function<void()> task;  // guarded by mu_
    bool ended = false;          // guarded by mu_
  };

  void loop(Worker* w);
  void collectEnded(std::vector<std::unique_ptr<Worker>>& out);

  const std::chrono::milliseconds idle_limit_;
  std::mutex mu_;
  bool stopping_ = false;                       // guarded by mu_
  std::list<std::unique_ptr<Worker>> workers_;  // guarded by mu_
  std::vector<Worker*> idle_;                   // guarded by mu_
};

}  // namespace velmora

#endif  // VELMORA_NET_WORKER_POOL_H_
