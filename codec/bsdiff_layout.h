// The layout of a "bsdiff" delta, read by its decoder and written by the
// publishing tool. All integers are little-endian:
//
//   magic (8 bytes), then a u64 compressed size for each stream in BsdiffStream
//   order, then the u64 size of the new file (the header ends here), then the
//   streams in that order, each Zstandard frames, filling the object exactly.
//
// Control records are a u64 add length, a u64 copy length and an i64 seek.
// The difference bytes of the add records are stored as pairs of runs: the
// length of a run of zero bytes (zero-runs), the length of the run of
// non-zero bytes after it (changed-runs), each an unsigned LEB128 varint, and
// those non-zero bytes (changed-bytes). Extra holds the copied new bytes.
//
// Deltas that start with kBsdiffCompactMagic instead (only the inner deltas
// of "x86-64" deltas, codec/x86_delta_layout.h) store each record as three
// unsigned LEB128 varints: the add length, the copy length, and the seek
// minus the copy length (how far the record moves the distance between old
// and new position), zigzag-coded (0, -1, 1, -2, ... as 0, 1, 2, 3, ...).
// Most records of rebuilt programs are short matches: a few bytes each.
// The frames of their extra stream take the last bytes of the reference file
// as their prefix (extraPrefixOf; raw content, as a "zstd-patch" delta does):
// new code repeats bits of the old that are too short to pay for a record.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ulvenor::boot {

inline constexpr std::string_view kBsdiffMagic = "ULVBSD02";
inline constexpr std::string_view kBsdiffCompactMagic = "ULVBSD03";

// How a delta stores its control records: 24 bytes each after kBsdiffMagic,
// three varints each after kBsdiffCompactMagic (whose extra stream also
// refers to the reference file).
enum class BsdiffRecordForm { kFixed, kCompact };

constexpr std::string_view bsdiffMagicOf(BsdiffRecordForm form) {
  return form == BsdiffRecordForm::kFixed ? kBsdiffMagic : kBsdiffCompactMagic;
}

// Every stream's frames declare a window of at most 2^22 bytes, so that five
// stream decoders together hold at most five such windows.
inline constexpr int kBsdiffStreamWindowLog = 22;

// The prefix of the extra stream's frames of a delta in `form` against
// `reference`: in the compact form its last 2^kBsdiffStreamWindowLog bytes
// (all of a smaller one), since the frames reach no further back; none in
// the fixed form.
constexpr std::span<const unsigned char> extraPrefixOf(BsdiffRecordForm form,
                                                       std::span<const unsigned char> reference) {
  if (form != BsdiffRecordForm::kCompact) return {};
  return reference.last(std::min<std::size_t>(reference.size(), std::size_t{1} << kBsdiffStreamWindowLog));
}

enum class BsdiffStream : std::size_t { Control, ZeroRuns, ChangedRuns, ChangedBytes, Extra };
inline constexpr std::size_t kBsdiffStreamCount = 5;
// The streams' names in messages, in BsdiffStream order.
inline constexpr std::array<std::string_view, kBsdiffStreamCount> kBsdiffStreamNames = {
    "control", "zero-runs", "changed-runs", "changed-bytes", "extra"};

inline constexpr std::size_t kBsdiffStreamSizesOffset = kBsdiffMagic.size();
inline constexpr std::size_t kBsdiffNewSizeOffset = kBsdiffStreamSizesOffset + 8 * kBsdiffStreamCount;
inline constexpr std::size_t kBsdiffHeaderSize = kBsdiffNewSizeOffset + 8;

inline constexpr std::size_t kBsdiffRecordSize = 24;

// A varint of a run length: 7 bits a byte, low bits first, at most 10 bytes
// and below 2^63.
inline constexpr int kBsdiffVarintBytesMax = 10;

}  // namespace ulvenor::boot
