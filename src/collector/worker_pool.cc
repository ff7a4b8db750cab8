/*
 * Workers wait on one condition variable for jobs in a mutex-guarded queue; when it is full,
 * enqueue runs the job on the calling thread instead.
 */
#include "collector/worker_pool.h"

namespace zq::collector {
namespace {

thread_local bool running_as_overflow = false;

}  // namespace

WorkerPool::WorkerPool(std::size_t workers, std::size_t max_queued) : max_queued_(max_queued) {
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (jobs_.size() < max_queued_) {
      jobs_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  running_as_overflow = true;
  job();
  running_as_overflow = false;
}

void WorkerPool::shutdown() {
  {
    // Setting the flag under the mutex keeps a worker from missing the wake between its check and
    // its sleep.
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

bool WorkerPool::RunningAsOverflow() { return running_as_overflow; }

void WorkerPool::Work() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
      // An empty queue here means the pool is ending, so queued jobs still run first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace zq::collector
