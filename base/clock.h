// The wall clock as the state and progress files record it.
#pragma once

#include <cstdint>

namespace ulvenor::boot {

// Whole seconds since 1970-01-01 UTC.
std::uint64_t secondsSinceEpoch();

}  // namespace ulvenor::boot
