// A few worker threads for slow, independent jobs (downloading objects,
// checking installed files, compressing objects, making deltas), with a
// bounded queue so a fast producer cannot pile up buffers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ulvenor::boot {

class WorkPool {
 public:
  // `threads` 0 means one per processor. Fewer start when the system refuses
  // more; std::system_error when it refuses the first.
  explicit WorkPool(unsigned threads = 0);
  // Waits for queued jobs; a failure not collected by wait() is dropped.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `job`, first waiting while the queue holds two jobs per thread.
  // After a job has failed, new jobs are dropped.
  void submit(std::function<void()> job);
  // Waits until every queued job has run; rethrows the first job's exception.
  void wait();
  // Waits at most `timeout` for every queued job to have run; true when they
  // have. A failure stays for wait() to rethrow.
  bool waitFor(std::chrono::milliseconds timeout);
  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> workers_;
};

}  // namespace ulvenor::boot
