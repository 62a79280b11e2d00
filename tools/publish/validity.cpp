/*
 * Adds a span of days, 86400 seconds each, to the current time.
 */
#include "tools/publish/validity.h"

#include "base/clock.h"

namespace ulvenor::boot::publish {

std::uint64_t expiresAfterDays(std::uint64_t days) {
  return secondsSinceEpoch() + days * 24 * 60 * 60;
}

}  // namespace ulvenor::boot::publish
