// The "bsdiff" delta: matches found with a suffix array of the old file,
// stored as add records (byte differences against the old file, which absorb
// the shifted addresses of a rebuilt program), extra bytes that are new, and
// seeks within the old file.
//
// Layout (integers little-endian): "ULVBSD02", u64 compressed sizes of the
// control, zero-runs, changed-runs, changed-bytes and extra streams, u64 new
// size, then the five Zstandard streams. Control records are 24 bytes: u64
// add length, u64 copy length, i64 seek. The difference bytes are stored as
// runs (tools/publish/difference_split.h).
#pragma once

#include <cstdint>
#include <string>

#include "tools/publish/zstd_compression.h"

namespace ulvenor::boot::publish {

inline constexpr unsigned kBsdiffStreamWindowLog = 22;
inline constexpr std::uint64_t kBsdiffHeaderSize = 56;

// The records of a delta before they are split and compressed: 24-byte
// control records, the difference bytes of all add records in order, and the
// extra bytes.
struct BsdiffRecords {
  std::string control, difference, extra;
};

// The delta object turning `oldBytes` into `newBytes`, its streams compressed
// at `level`. Needs 8 bytes of memory per old byte for the suffix array.
// Throws Error when the suffix array cannot be built.
std::string makeBsdiffDelta(Bytes oldBytes, Bytes newBytes, int level);

// The delta object of `records` for a new file of `newSize` bytes: the header
// and the five streams compressed at `level`. Throws Error naming zstd's reason.
std::string packBsdiffDelta(const BsdiffRecords& records, std::uint64_t newSize, int level);

}  // namespace ulvenor::boot::publish
