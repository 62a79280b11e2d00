#include "ui/progress_layout.h"

#include <gtest/gtest.h>

#include "base/format_size.h"
#include "base/json_read.h"

namespace ulvenor::boot {
namespace {

TEST(ProgressLayout, DesignUnitsAtOneHundredPercent) {
  ProgressLayout layout = progressLayout(440, 1.0);
  EXPECT_EQ(layout.productName, (PixelRect{28, 20, 412, 56}));
  EXPECT_EQ(layout.title, (PixelRect{28, 56, 412, 80}));
  EXPECT_EQ(layout.status, (PixelRect{28, 100, 412, 122}));
  EXPECT_EQ(layout.track, (PixelRect{28, 130, 412, 136}));
  EXPECT_EQ(layout.percentage, (PixelRect{28, 142, 412, 162}));
  EXPECT_EQ(layout.button, (PixelRect{316, 164, 412, 196}));
  EXPECT_EQ(layout.trackCorner, 6);
  EXPECT_EQ(layout.buttonCorner, 8);
}

TEST(ProgressLayout, ScalesAndRoundsAtOneHundredFiftyPercent) {
  EXPECT_EQ(scaledPixels(440, 1.5), 660);
  EXPECT_EQ(scaledPixels(220, 1.5), 330);
  ProgressLayout layout = progressLayout(660, 1.5);
  EXPECT_EQ(layout.button, (PixelRect{474, 246, 618, 294}));
  EXPECT_EQ(layout.track, (PixelRect{42, 195, 618, 204}));
  // 13 × 1.25 = 16.25 and 13 × 1.5 = 19.5 round to the nearest pixel.
  EXPECT_EQ(scaledPixels(13, 1.25), 16);
  EXPECT_EQ(scaledPixels(13, 1.5), 20);
}

TEST(ProgressLayout, FillFollowsProgress) {
  struct Case {
    int track;
    std::uint64_t done, total;
    int minimum, expected;
  };
  const Case cases[] = {
      {384, 0, 100, 6, 0},            // nothing done: no fill at all
      {384, 1, 1000, 6, 0},           // less than a pixel: no fill yet
      {384, 3, 1000, 6, 6},           // one pixel is widened to its corner ellipse
      {384, 1, 3, 6, 128},            // 384 / 3
      {384, 2, 3, 6, 256},            // truncated, never rounded up
      {385, 1, 2, 6, 192},            // 192.5 truncated
      {384, 100, 100, 6, 384},        // complete
      {384, 250, 100, 6, 384},        // more than the total never leaves the track
      {384, 5, 0, 6, 0},              // unknown total: no determinate fill
      {4, 1, 2, 6, 4},                // the minimum never exceeds a tiny track
      {576, 12'000'000, 36'000'000, 9, 192},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progressFillWidth(c.track, c.done, c.total, c.minimum), c.expected)
        << c.track << " " << c.done << "/" << c.total;
  }
}

TEST(ProgressLayout, IndeterminateSegmentSlidesInAndOut) {
  // Track 28..412 (384 wide): segment 96 wide, cycle 480 positions of 4 ms.
  struct Case {
    std::uint64_t milliseconds;
    int left, right;
  };
  const Case cases[] = {
      {0, 28, 28},              // enters from the left edge
      {4 * 50, 28, 78},         // still entering: clipped at the track start
      {4 * 96, 28, 124},        // fully inside
      {4 * 200, 132, 228},      // in the middle
      {4 * 440, 372, 412},      // leaving: clipped at the track end
      {4 * 480, 28, 28},        // the cycle starts again
      {4 * 480 + 4 * 200, 132, 228},
  };
  for (const Case& c : cases) {
    Segment segment = indeterminateSegment(28, 412, c.milliseconds);
    EXPECT_EQ(segment.left, c.left) << c.milliseconds;
    EXPECT_EQ(segment.right, c.right) << c.milliseconds;
  }
  Segment empty = indeterminateSegment(50, 50, 12345);
  EXPECT_EQ(empty.left, empty.right);
}

TEST(ProgressLayout, TextsOfAKnownTotal) {
  EXPECT_EQ(percentageText(1, 3), "33%");
  EXPECT_EQ(percentageText(36, 36), "100%");
  EXPECT_EQ(percentageText(0, 0), "");
  EXPECT_EQ(byteCountsText(0, 2048), formatSize(0) + " / " + formatSize(2048));
}

TEST(ProgressLayout, ButtonHitTestExcludesRightAndBottomEdges) {
  PixelRect button{474, 246, 618, 294};
  EXPECT_TRUE(button.contains(474, 246));
  EXPECT_TRUE(button.contains(617, 293));
  EXPECT_FALSE(button.contains(618, 260));
  EXPECT_FALSE(button.contains(500, 294));
  EXPECT_FALSE(button.contains(473, 260));
}

}  // namespace
}  // namespace ulvenor::boot
