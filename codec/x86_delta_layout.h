// The layout of an "x86-64" delta, read by its decoder and written by the
// publishing tool. All integers are little-endian:
//
//   magic (8 bytes), u32 version (below),
//   u64 image base, u32 size of image and u32 section count of the new file,
//   then for each of its sections: u32 relative address, u32 size in memory,
//   u32 file offset, u32 size in the file, u32 flags (bit 0: executable);
//   then a whole "bsdiff" delta (codec/bsdiff_layout.h) whose reference is the
//   old file with every reference rewritten as codec/reference_prediction.h
//   predicts it: with fixed records in version 1, compact ones from version 2
//   on. From version 3 on, its extra bytes that lie in the new file's
//   executable sections store the operands of calls and RIP-relative
//   instructions as their targets (codec/extra_code_operands.h).
//
// The new file's sections come first so that a reader can place predicted
// references before the new file exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ulvenor::boot {

inline constexpr std::string_view kX86DeltaMagic = "ULVX6401";
inline constexpr std::size_t kX86DeltaFixedSize = kX86DeltaMagic.size() + 4 + 8 + 4 + 4;
inline constexpr std::size_t kX86DeltaSectionSize = 20;
inline constexpr std::uint32_t kX86DeltaExecutableFlag = 1;

// Versions of the delta: each names the form of the inner delta's control
// records and the reference rules (codec/x86_references.h) both sides find
// references by. A reader refuses versions it does not know, so an older one
// falls back to another form of the file.
inline constexpr std::uint32_t kX86DeltaFixedRecordsVersion = 1;    // fixed records, rules 1
inline constexpr std::uint32_t kX86DeltaCompactRecordsVersion = 2;  // compact records, rules 1
inline constexpr std::uint32_t kX86DeltaDataAddressVersion = 3;      // compact records, rules 2, targets in extra
// The version the publishing tool makes.
inline constexpr std::uint32_t kX86DeltaVersion = kX86DeltaDataAddressVersion;

// The most records a delta of a new file of `newSize` bytes may have: it
// bounds the reader's memory for its address map (about 40 bytes a record
// while it is built) to about a third of the file. Rebuilt programs take
// about one record per 500 bytes.
constexpr std::uint64_t maxPredictedStretches(std::uint64_t newSize) { return newSize / 128 + 4096; }

}  // namespace ulvenor::boot
