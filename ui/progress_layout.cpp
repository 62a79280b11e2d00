/*
 * Computes the progress window's geometry and texts from plain numbers, without drawing anything.
 * Positions are given in unscaled units and turned into pixels by one rounding function.
 */
#include "ui/progress_layout.h"

#include <algorithm>

#include "base/format_size.h"

namespace ulvenor::boot {

// Rounds to the nearest pixel for values from zero up: 142 units at scale 1.25 are 177.5 and
// become 178.
int scaledPixels(double units, double scale) { return static_cast<int>(units * scale + 0.5); }

ProgressLayout progressLayout(int clientWidth, double scale) {
  auto px = [scale](double units) { return scaledPixels(units, scale); };
  const int left = px(28);
  const int right = clientWidth - px(28);
  ProgressLayout layout;
  layout.productName = {left, px(20), right, px(56)};
  layout.title = {left, px(56), right, px(80)};
  layout.status = {left, px(100), right, px(122)};
  layout.track = {left, px(130), right, px(136)};
  layout.percentage = {left, px(142), right, px(162)};
  // The button keeps its place whatever the client width; the rows above stretch with it.
  layout.button = {px(316), px(164), px(412), px(196)};
  layout.trackCorner = px(6);
  layout.buttonCorner = px(8);
  return layout;
}

int progressFillWidth(int trackWidth, std::uint64_t done, std::uint64_t total, int minimumWidth) {
  if (total == 0 || trackWidth <= 0) return 0;
  const double exact = static_cast<double>(trackWidth) * static_cast<double>(done) / static_cast<double>(total);
  if (exact >= trackWidth) return trackWidth;
  int width = static_cast<int>(exact);
  // On a track of 364 with a minimum of 6, 5 of 1000 gives 1 and is widened to 6, while 1 of 1000
  // stays at 0.
  if (width > 0) width = std::min(std::max(width, minimumWidth), trackWidth);
  return width;
}

Segment indeterminateSegment(int trackLeft, int trackRight, std::uint64_t milliseconds) {
  const int trackWidth = trackRight - trackLeft;
  const int segmentWidth = trackWidth / 4;
  const std::uint64_t cycle = static_cast<std::uint64_t>(segmentWidth) + static_cast<std::uint64_t>(trackWidth);
  if (trackWidth <= 0 || cycle == 0) return {trackLeft, trackLeft};
  // The segment enters at the left and leaves at the right, clipped to the track. A track of 400
  // has a segment of 100 and a cycle of 500: 200 ms shows 0 to 50, and 1800 ms shows 350 to 400.
  const int position = static_cast<int>((milliseconds / 4) % cycle);
  return {std::max(trackLeft, trackLeft + position - segmentWidth), std::min(trackLeft + position, trackRight)};
}

std::string byteCountsText(std::uint64_t done, std::uint64_t total) {
  return formatSize(done) + " / " + formatSize(total);
}

std::string percentageText(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return {};
  return std::to_string(done * 100 / total) + "%";
}

}  // namespace ulvenor::boot
