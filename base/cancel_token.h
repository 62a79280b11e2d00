// A one-way cancellation flag shared by reference with long operations.
#pragma once

#include <atomic>

#include "base/error.h"

namespace ulvenor::boot {

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  void cancel() { cancelled_.store(true, std::memory_order_release); }
  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Throws Cancelled ("cancelled") once the flag is set.
  void throwIfCancelled() const {
    if (isCancelled()) throw Cancelled();
  }

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace ulvenor::boot
