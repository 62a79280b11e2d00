// Memory held by jobs running at once, kept within a budget: a job reserves
// what it will need before it starts and gives it back when it ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ulvenor::boot::publish {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t bytes) : budget_(bytes) {}

  // Waits until `bytes` more fit within the budget, then holds them. A
  // reservation larger than the whole budget waits until nothing else is
  // held, so that such a job runs alone.
  void reserve(std::uint64_t bytes);
  void release(std::uint64_t bytes);

  std::uint64_t bytes() const { return budget_; }

 private:
  const std::uint64_t budget_;
  std::mutex mutex_;
  std::condition_variable released_;
  std::uint64_t held_ = 0;
};

// Holds a reservation for one scope.
class MemoryReservation {
 public:
  MemoryReservation(MemoryBudget& budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {
    budget_.reserve(bytes_);
  }
  ~MemoryReservation() { budget_.release(bytes_); }
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;

 private:
  MemoryBudget& budget_;
  std::uint64_t bytes_;
};

}  // namespace ulvenor::boot::publish
