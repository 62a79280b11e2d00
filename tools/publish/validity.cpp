#include "tools/publish/validity.h"

#include <chrono>

namespace ulvenor::boot::publish {

std::uint64_t expiresAfterDays(std::uint64_t days) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()) +
         days * 24 * 60 * 60;
}

}  // namespace ulvenor::boot::publish
