/*
 * Checks that formatSize picks the unit from the byte count before rounding, so 1048575 bytes read
 * 1024 KB, not 1 MB.
 */
#include "base/format_size.h"

#include <gtest/gtest.h>

namespace ulvenor::boot {
namespace {

TEST(FormatSize, Boundaries) {
  EXPECT_EQ(formatSize(0), "0 KB");
  EXPECT_EQ(formatSize(1), "1 KB");
  EXPECT_EQ(formatSize(1048575), "1024 KB");
  EXPECT_EQ(formatSize(1048576), "1 MB");
  EXPECT_EQ(formatSize(1073741823), "1024 MB");
  EXPECT_EQ(formatSize(1610612736), "1.5 GB");
}

}  // namespace
}  // namespace ulvenor::boot
