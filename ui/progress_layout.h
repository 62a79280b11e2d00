// Geometry of the progress window in pixels. Every measure is designed in
// device-independent units (96 per inch) and scaled to the window's DPI.
#pragma once

#include <cstdint>
#include <string>

namespace ulvenor::boot {

struct PixelRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  int width() const { return right - left; }
  bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  bool operator==(const PixelRect&) const = default;
};

inline constexpr int kClientWidthUnits = 440;
inline constexpr int kClientHeightUnits = 220;

// units × scale, rounded to the nearest pixel.
int scaledPixels(double units, double scale);

struct ProgressLayout {
  PixelRect productName;
  PixelRect title;
  PixelRect status;  // also holds the right-aligned byte counts
  PixelRect track;
  PixelRect percentage;
  PixelRect button;
  int trackCorner = 0;   // width and height of the corner ellipse
  int buttonCorner = 0;
};

ProgressLayout progressLayout(int clientWidth, double scale);

// Width of the fill of a track `trackWidth` pixels wide. A fill above zero is
// never narrower than its corner ellipse, and never wider than the track.
int progressFillWidth(int trackWidth, std::uint64_t done, std::uint64_t total, int minimumWidth);

// The sliding segment of an unknown total at `milliseconds` since system start.
struct Segment {
  int left = 0;
  int right = 0;
};
Segment indeterminateSegment(int trackLeft, int trackRight, std::uint64_t milliseconds);

// "12 MB / 36 MB" and "33%"; only meaningful when total > 0.
std::string byteCountsText(std::uint64_t done, std::uint64_t total);
std::string percentageText(std::uint64_t done, std::uint64_t total);

}  // namespace ulvenor::boot
