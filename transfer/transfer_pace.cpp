/*
 * Limits transfers by a clock that the caller supplies: one class by a fixed end, the other by the
 * bytes counted in successive windows. Neither runs a timer, so a limit is noticed only when check
 * or add is called.
 */
#include "transfer/transfer_pace.h"

#include "base/error.h"

namespace ulvenor::boot {

DocumentDeadline::DocumentDeadline(const std::string& url, TransferClock clock)
    : url_(url), clock_(std::move(clock)), end_(clock_() + kDocumentDeadline) {}

void DocumentDeadline::check() const {
  if (clock_() < end_) return;
  throw NetworkError("download of " + url_ + " took longer than " + std::to_string(kDocumentDeadline.count()) +
                     " seconds");
}

ThroughputFloor::ThroughputFloor(const std::string& url, TransferClock clock)
    : url_(url), clock_(std::move(clock)), windowStart_(clock_()) {}

void ThroughputFloor::start() {
  windowStart_ = clock_();
  windowBytes_ = 0;
}

void ThroughputFloor::add(std::uint64_t bytes) {
  windowBytes_ += bytes;
  const auto now = clock_();
  // A window closes at the first arrival after its 30 seconds, and that block still counts: 16000
  // bytes, then 400 at second 31, pass.
  if (now - windowStart_ < kThroughputWindow) return;
  if (windowBytes_ < kMinimumWindowBytes) {
    throw NetworkError("download of " + url_ + " is too slow (fewer than " + std::to_string(kMinimumWindowBytes) +
                       " bytes in " + std::to_string(kThroughputWindow.count()) + " seconds)");
  }
  windowStart_ = now;
  windowBytes_ = 0;
}

}  // namespace ulvenor::boot
