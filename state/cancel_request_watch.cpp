/*
 * Polls for the cancel file on a thread that the constructor starts and the destructor joins.
 */
#include "state/cancel_request_watch.h"

#include <chrono>
#include <filesystem>
#include <system_error>

namespace ulvenor::boot {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);

}  // namespace

CancelRequestWatch::CancelRequestWatch(const Layout& layout, CancelToken& token)
    : layout_(layout), token_(token), thread_([this] { watch(); }) {}

CancelRequestWatch::~CancelRequestWatch() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so it cannot slip between the waiter's test and its sleep and lose the
    // wake-up.
    ending_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void CancelRequestWatch::watch() {
  std::unique_lock lock(mutex_);
  while (!ending_ && !token_.isCancelled()) {
    std::error_code ignored;
    if (std::filesystem::exists(layout_.cancelFile(), ignored)) {
      token_.cancel();
      return;
    }
    // The wait releases the mutex, which lets the destructor set ending_.
    wake_.wait_for(lock, kPollInterval, [this] { return ending_; });
  }
}

}  // namespace ulvenor::boot
