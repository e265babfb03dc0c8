#include "net/worker_pool.h"

#include <algorithm>

namespace velmora {

WorkerPool::WorkerPool(std::chrono::milliseconds idle_limit)
    : idle_limit_(idle_limit) {}

WorkerPool::~WorkerPool() { StopAll(); }

void WorkerPool::Run(std::function<void()> task) {
  std::vector<std::unique_ptr<Worker>> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    collectEnded(ended);
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->task = std::move(task);
      w->cv.notify_one();
    } else {
      auto w = std::make_unique<Worker>();
      w->task = std::move(task);
      Worker* raw = w.get();
      raw->thread = std::thread([this, raw] { loop(raw); });
      workers_.push_back(std::move(w));
    }
  }
  for (auto& w : ended) w->thread.join();
}

void WorkerPool::StopAll() {
  std::list<std::unique_ptr<Worker>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) w->cv.notify_one();
    all.swap(workers_);
  }
  for (auto& w : all) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void WorkerPool::loop(Worker* w) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    std::function<void()> task = std::move(w->task);
    w->task = nullptr;
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    if (stopping_) break;
    idle_.push_back(w);
    w->cv.wait_for(lock, idle_limit_,
                   [&] { return w->task != nullptr || stopping_; });
    if (w->task != nullptr) continue;  // Run() took it off idle_
    // Timed out or stopping: nobody handed this worker a task, so it is
    // still listed as idle.
    std::erase(idle_, w);
    break;
  }
  w->ended = true;
}

// Moves the workers whose threads have ended out of the list, to be joined
// outside the lock.
void WorkerPool::collectEnded(std::vector<std::unique_ptr<Worker>>& out) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->ended) {
      out.push_back(std::move(*it));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace velmora
