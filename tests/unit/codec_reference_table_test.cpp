#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <thread>
#include <vector>

#include "codec/reference_table.h"

namespace ulvenor::boot {
namespace {

constexpr std::uint32_t kSpacing = 6;  // one reference every 6 bytes: several pieces of the table

// A reader walking a file while another thread appends its references and
// settles them in steps finds, at every offset it waits for, exactly the
// references below it readable and the first one at or after it.
TEST(ReferenceTable, ReadersSeeEverySettledReferenceWhileTheScanGoesOn) {
  constexpr std::uint64_t kFileSize = 1 << 20;
  ReferenceTable table(kFileSize);
  std::thread scan([&] {
    for (std::uint32_t offset = 0; offset + 4 <= kFileSize; offset += kSpacing) {
      table.append(Reference(offset, ReferenceKind::kRelative));
      if (offset % 10000 < kSpacing) table.settle(offset);
    }
    table.settle(UINT64_MAX);
  });
  for (std::uint64_t offset = 0; offset < kFileSize; offset += 7777) {
    const std::size_t count = table.waitUntilSettled(offset);
    const std::size_t expected = (offset + kSpacing - 1) / kSpacing;
    ASSERT_GE(count, expected) << "at " << offset;
    ASSERT_EQ(table.firstFrom(offset, count), expected) << "at " << offset;
    if (expected > 0) ASSERT_EQ(table[expected - 1].offset(), (expected - 1) * kSpacing) << "at " << offset;
  }
  scan.join();
  const std::vector<Reference> all = table.all();
  ASSERT_EQ(all.size(), (kFileSize - 4) / kSpacing + 1);
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].offset(), i * kSpacing);
}

TEST(ReferenceTable, AFailedScanReachesTheWaitingReader) {
  ReferenceTable table(4096);
  std::thread scan([&] {
    table.append(Reference(8, ReferenceKind::kAbsolute));
    table.settle(16);
    table.fail(std::make_exception_ptr(std::bad_alloc()));
  });
  EXPECT_THROW(table.waitUntilSettled(4096), std::bad_alloc);
  scan.join();
}

}  // namespace
}  // namespace ulvenor::boot
