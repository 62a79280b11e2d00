// The difference bytes of a "bsdiff" delta split into three streams that
// compress better apart: a rebuilt program's differences are long runs of
// zeros between short runs of changed address bytes.
#pragma once

#include <cstdint>
#include <string>

#include "tools/publish/zstd_compression.h"

namespace ulvenor::boot::publish {

struct DifferenceSplit {
  std::string zeroRuns;      // unsigned LEB128 length of each run of zero bytes
  std::string changedRuns;   // the same for the run of non-zero bytes after each
  std::string changedBytes;  // the non-zero bytes, in order
};

// Appends `value` as an unsigned LEB128 varint: 7 bits a byte, low bits first.
void appendVarint(std::string& out, std::uint64_t value);

// One pair of runs after another until `difference` is covered (no pair for
// an empty one); the changed bytes never include a zero.
DifferenceSplit splitDifference(Bytes difference);

}  // namespace ulvenor::boot::publish
