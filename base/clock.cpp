/*
 * Truncates the system clock to whole seconds; later calls can return less if the clock is set
 * back.
 */
#include "base/clock.h"

#include <chrono>

namespace ulvenor::boot {

std::uint64_t secondsSinceEpoch() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace ulvenor::boot
