// The "bsdiff" delta: matches found with a suffix array of the old file,
// stored as add records (byte differences against the old file, which absorb
// the shifted addresses of a rebuilt program), extra bytes that are new, and
// seeks within the old file. The layout is codec/bsdiff_layout.h's.
#pragma once

#include <cstdint>
#include <string>

#include "codec/bsdiff_layout.h"
#include "tools/publish/zstd_compression.h"

namespace ulvenor::boot::publish {

// The records of a delta before they are split and compressed: control
// records of kBsdiffRecordSize bytes, the difference bytes of all add records in order, and the
// extra bytes.
struct BsdiffRecords {
  std::string control, difference, extra;
};

// The delta object turning `oldBytes` into `newBytes`, its streams compressed
// at `level`. Needs 4 bytes of memory per old byte for the suffix array (8
// from 2 GiB on), freed before the streams are compressed. Throws Error when
// the suffix array cannot be built, std::bad_alloc when memory runs out.
std::string makeBsdiffDelta(Bytes oldBytes, Bytes newBytes, int level);

// The records turning `oldBytes` into `newBytes`, before packing. Needs 8
// bytes of memory per old byte for the suffix array. Throws Error when the
// suffix array cannot be built.
BsdiffRecords matchBsdiff(Bytes oldBytes, Bytes newBytes);

// The delta object of `records` for a new file of `newSize` bytes: the header
// and the five streams compressed at `level`, the control records in `form`.
// The extra stream is compressed with extraPrefixOf(form, reference) (of the
// old file) as its prefix. Throws Error naming zstd's reason.
std::string packBsdiffDelta(const BsdiffRecords& records, std::uint64_t newSize, int level,
                            BsdiffRecordForm form = BsdiffRecordForm::kFixed, Bytes reference = {});

}  // namespace ulvenor::boot::publish
