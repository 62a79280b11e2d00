#include "tools/publish/difference_split.h"

#include <cstdint>

namespace ulvenor::boot::publish {
// Each byte but the last has its high bit set: 300 becomes 0xAC 0x02, and 0 is a single zero byte.
void appendVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Each pass takes a zero run and then a changed run, either of which may be empty at the ends: 00
// 00 05 07 00 gives zero runs 2, 1, changed runs 2, 0 and changed bytes 05 07.
DifferenceSplit splitDifference(Bytes difference) {
  DifferenceSplit split;
  std::size_t position = 0;
  while (position < difference.size()) {
    const std::size_t zeroStart = position;
    while (position < difference.size() && difference[position] == 0) ++position;
    const std::size_t changedStart = position;
    while (position < difference.size() && difference[position] != 0) ++position;
    appendVarint(split.zeroRuns, changedStart - zeroStart);
    appendVarint(split.changedRuns, position - changedStart);
    split.changedBytes.append(reinterpret_cast<const char*>(difference.data() + changedStart),
                              position - changedStart);
  }
  return split;
}

}  // namespace ulvenor::boot::publish
