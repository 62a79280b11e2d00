/*
 * Picks the default memory budget, treating a reported physical size of 0 as unknown.
 */
#include "tools/publish/encoding_options.h"

#include "platform/memory.h"

namespace ulvenor::boot::publish {

std::uint64_t defaultMemoryBudget() {
  constexpr std::uint64_t kWhenUnknown = 2ull << 30;
  const std::uint64_t physical = physicalMemory();
  return physical == 0 ? kWhenUnknown : physical / 2;
}

}  // namespace ulvenor::boot::publish
