#include <gtest/gtest.h>

#include <memory>

#include "platform/memory.h"

namespace ulvenor::boot {
namespace {

TEST(PlatformMemory, PhysicalMemoryIsKnown) {
  EXPECT_GT(physicalMemory(), 64ull << 20);
}

TEST(PlatformMemory, PeakResidentMemoryCountsMemoryTouchedSince) {
  constexpr std::size_t kBlock = 256u << 20;
  const std::uint64_t before = peakResidentMemory();
  ASSERT_GT(before, 0u);
  {
    std::unique_ptr<char[]> block(new char[kBlock]);
    // Resident only once written; volatile, so the writes are not left out.
    volatile char* pages = block.get();
    for (std::size_t at = 0; at < kBlock; at += 4096) pages[at] = 1;
    EXPECT_GE(peakResidentMemory(), kBlock);
  }
  EXPECT_GE(peakResidentMemory(), before);
}

}  // namespace
}  // namespace ulvenor::boot
