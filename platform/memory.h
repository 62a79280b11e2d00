// How much memory the machine has and how much this process has used, for
// work that sizes itself to a memory budget.
#pragma once

#include <cstdint>

namespace ulvenor::boot {

// The machine's physical memory in bytes; 0 when the system does not say.
std::uint64_t physicalMemory() noexcept;

// The most memory this process has held resident at once so far (peak
// working set on Windows, maximum resident set size elsewhere), in bytes;
// 0 when the system does not say.
std::uint64_t peakResidentMemory() noexcept;

}  // namespace ulvenor::boot
