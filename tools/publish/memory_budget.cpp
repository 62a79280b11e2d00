/*
 * Callers block on one condition variable until their bytes fit, and each release lets them all
 * test again.
 */
#include "tools/publish/memory_budget.h"

namespace ulvenor::boot::publish {

void MemoryBudget::reserve(std::uint64_t bytes) {
  std::unique_lock lock(mutex_);
  // The second bound matters when `held_ + bytes` wraps past zero: a huge request could then look
  // as if it fits.
  released_.wait(lock, [&] { return held_ == 0 || (held_ + bytes <= budget_ && bytes <= budget_); });
  held_ += bytes;
}

void MemoryBudget::release(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
  }
  // Waiters ask for different amounts, so waking a single one could pick a job that still does not
  // fit.
  released_.notify_all();
}

}  // namespace ulvenor::boot::publish
