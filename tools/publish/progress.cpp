/*
 * Adds up finished bytes and prints a line when a second or more has passed since the last. The
 * clock starts at construction, so work that ends within a second prints nothing.
 */
#include "tools/publish/progress.h"

#include <cstdio>

#include "base/format_size.h"

namespace ulvenor::boot::publish {

ProgressMeter::ProgressMeter(std::string what, std::uint64_t totalBytes)
    : what_(std::move(what)), total_(totalBytes), lastPrint_(std::chrono::steady_clock::now()) {}

void ProgressMeter::advance(std::uint64_t bytes) {
  done_ += bytes;
  auto now = std::chrono::steady_clock::now();
  if (now - lastPrint_ >= std::chrono::seconds(1)) {
    lastPrint_ = now;
    print();
  }
}

void ProgressMeter::finish() {
  // Skips the closing line when the last one printed already showed this count.
  if (shown_ && printedDone_ != done_) print();
}

void ProgressMeter::print() {
  shown_ = true;
  printedDone_ = done_;
  // Multiplying first keeps the fraction: 1 of 3 bytes gives 100 / 3 = 33. An empty total counts
  // as complete.
  unsigned percent = total_ == 0 ? 100 : static_cast<unsigned>(done_ * 100 / total_);
  std::fprintf(stderr, "%s: %u%% (%s of %s)\n", what_.c_str(), percent, formatSize(done_).c_str(),
               formatSize(total_).c_str());
  std::fflush(stderr);
}

}  // namespace ulvenor::boot::publish
