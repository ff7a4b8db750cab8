// The collector's workers: a fixed number of threads taking connections from
// a bounded queue. A connection that finds the queue full is not queued: it
// runs at once on the accepting thread, where RunningAsOverflow() tells its
// handler to answer "busy" without waiting for the client.
#ifndef ZQ_COLLECTOR_WORKER_POOL_H_
#define ZQ_COLLECTOR_WORKER_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace zq::collector {

class WorkerPool final : public httplib::TaskQueue {
 public:
  WorkerPool(std::size_t workers, std::size_t max_queued);
  ~WorkerPool() override;

  void enqueue(std::function<void()> job) override;
  // Runs the queued jobs, then ends the workers.
  void shutdown() override;

  // True on the thread that runs a job which found the queue full.
  static bool RunningAsOverflow();

 private:
  void Work();

  const std::size_t max_queued_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_WORKER_POOL_H_
