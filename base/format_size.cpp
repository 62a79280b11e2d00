/*
 * Chooses the unit from the exact byte count, then rounds.
 */
#include "base/format_size.h"

#include <cstdio>

namespace ulvenor::boot {

std::string formatSize(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1048576, kGiB = 1073741824;
  // Rounds up, so 1 byte reads as 1 KB and only zero as 0 KB.
  if (bytes < kMiB) return std::to_string((bytes + 1023) / 1024) + " KB";
  if (bytes < kGiB) return std::to_string((bytes + 524288) / kMiB) + " MB";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
  return text;
}

}  // namespace ulvenor::boot
