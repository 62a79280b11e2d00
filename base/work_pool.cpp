/*
 * Runs queued jobs on worker threads that share one mutex and one condition variable. submit()
 * adds at the back of the queue, work() takes from the front and runs each job unlocked, and the
 * waiters watch for an empty queue with running_ at zero. The first exception stays in failure_
 * until wait() takes it.
 */
#include "base/work_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace ulvenor::boot {

WorkPool::WorkPool(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads are only slower; none at all is a failure.
      if (workers_.empty()) throw;
      break;
    }
  }
}

WorkPool::~WorkPool() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void WorkPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  // With 4 workers this blocks while 8 or more jobs are queued, unless a failure ends the wait.
  changed_.wait(lock, [&] { return queue_.size() < 2 * workers_.size() || failure_; });
  if (failure_) return;
  queue_.push_back(std::move(job));
  changed_.notify_all();
}

void WorkPool::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
  // The exchange clears failure_, so submit() accepts jobs again afterwards.
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

bool WorkPool::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return queue_.empty() && running_ == 0; });
}

void WorkPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Woken with nothing queued means stopping_ is set, so the thread ends.
    if (queue_.empty()) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    // Counted before unlocking, or a waiter could see an empty queue and zero running while this
    // job is still in hand.
    ++running_;
    lock.unlock();
    std::exception_ptr failure;
    // An exception leaving a thread's function would end the whole program.
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    --running_;
    if (failure && !failure_) {
      failure_ = failure;
      queue_.clear();
    }
    // Submitters, idle workers and waiters share changed_, so waking just one could pick a thread
    // that cannot proceed.
    changed_.notify_all();
  }
}

}  // namespace ulvenor::boot
