// Test-side writers of the stored forms the decoders read: Zstandard frames
// through the library's compressor, and "bsdiff" deltas laid out by hand.
#pragma once

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/bsdiff_layout.h"

namespace ulvenor::boot::testing {

using Bytes = std::vector<unsigned char>;

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct ZstdOptions {
  int level = 3;
  int windowLog = 0;  // 0: the library's choice
  // When set, the frame can refer back into these bytes, so a decoder must be given the same
  // prefix to read it.
  std::span<const unsigned char> prefix;
};

// One frame holding `input`.
inline Bytes zstdFrame(std::span<const unsigned char> input, const ZstdOptions& options = {}) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.level);
  if (options.windowLog != 0) ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, options.windowLog);
  if (!options.prefix.empty()) {
    ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
    // The library keeps a pointer to the prefix instead of a copy and uses it for the next frame
    // only, so the bytes must stay alive until the compression below is done.
    ZSTD_CCtx_refPrefix(context, options.prefix.data(), options.prefix.size());
  }
  // An output buffer of this bound is large enough for any input of that size, so one call
  // finishes the frame.
  Bytes frame(ZSTD_compressBound(input.size()));
  std::size_t size = ZSTD_compress2(context, frame.data(), frame.size(), input.data(), input.size());
  // Freed before the error check so that the throw does not leak the context; the size or error
  // code is already in `size`.
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  frame.resize(size);
  return frame;
}

// A hand-made frame of one raw block, declaring a window of 2^windowLog
// bytes (10..41) and no content size.
inline Bytes rawFrameWithWindow(int windowLog, std::string_view content) {
  // The four magic bytes are followed by a zero descriptor (no content size, checksum or
  // dictionary) and the window byte, whose exponent sits in the top five bits: windowLog 27 gives
  // 17 << 3 = 0x88.
  Bytes frame = {0x28, 0xb5, 0x2f, 0xfd, 0x00, static_cast<unsigned char>((windowLog - 10) << 3)};
  // Bit 0 marks the last block, bits 1 and 2 are zero for a raw block, and the length starts at
  // bit 3: three bytes of content give 1 | 24 = 0x19.
  std::uint32_t blockHeader = 1u | (static_cast<std::uint32_t>(content.size()) << 3);  // last, raw
  for (int i = 0; i < 3; ++i) frame.push_back(static_cast<unsigned char>(blockHeader >> (8 * i)));
  frame.insert(frame.end(), content.begin(), content.end());
  return frame;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

inline void appendU64(Bytes& bytes, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

struct BsdiffRecord {
  std::uint64_t addLength = 0;
  std::uint64_t copyLength = 0;
  std::int64_t seek = 0;
};

// Each record becomes 24 bytes, three little-endian 64-bit values. A negative seek is stored in
// two's complement, so -1 becomes eight 0xff bytes.
inline Bytes controlBytes(const std::vector<BsdiffRecord>& records) {
  Bytes control;
  for (const BsdiffRecord& record : records) {
    appendU64(control, record.addLength);
    appendU64(control, record.copyLength);
    appendU64(control, static_cast<std::uint64_t>(record.seek));
  }
  return control;
}

// Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xac
// 0x02, and 0 is a single zero byte.
inline void appendVarint(Bytes& bytes, std::uint64_t value) {
  while (value >= 0x80) {
    bytes.push_back(static_cast<unsigned char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  bytes.push_back(static_cast<unsigned char>(value));
}

// The header and five already compressed streams (control, zero-runs,
// changed-runs, changed-bytes, extra).
inline Bytes assembleBsdiff(const std::vector<Bytes>& compressed, std::uint64_t newSize,
                            std::string_view magic = kBsdiffMagic) {
  // After the magic come the compressed size of each stream, then the new size, then the streams
  // in the same order. Nothing is checked, so a test can pass sizes, streams or a magic that do
  // not fit together.
  Bytes delta(magic.begin(), magic.end());
  for (const Bytes& stream : compressed) appendU64(delta, stream.size());
  appendU64(delta, newSize);
  for (const Bytes& stream : compressed) delta.insert(delta.end(), stream.begin(), stream.end());
  return delta;
}

// The uncompressed streams of a delta.
struct BsdiffStreams {
  Bytes control, zeroRuns, changedRuns, changedBytes, extra;
};

// The difference bytes that turn `reference` into `target` by `records`
// (which must stay inside both).
inline Bytes differenceOf(std::span<const unsigned char> reference, std::span<const unsigned char> target,
                          const std::vector<BsdiffRecord>& records) {
  Bytes difference;
  std::uint64_t newPos = 0;
  std::int64_t oldPos = 0;
  for (const BsdiffRecord& record : records) {
    for (std::uint64_t i = 0; i < record.addLength; ++i) {
      // The subtraction wraps modulo 256: target 0x01 and reference 0xff give 0x02, and adding
      // that to the reference gives the target again.
      difference.push_back(static_cast<unsigned char>(target[newPos + i] - reference[oldPos + i]));
    }
    // Copied bytes take up room in the target but have no difference bytes. The reference position
    // moves by the added length plus the seek, which may be negative.
    newPos += record.addLength + record.copyLength;
    oldPos += static_cast<std::int64_t>(record.addLength) + record.seek;
  }
  return difference;
}

// Stores `difference` as pairs of a zero run and the changed run after it.
inline void setDifference(BsdiffStreams& streams, const Bytes& difference) {
  streams.zeroRuns.clear();
  streams.changedRuns.clear();
  streams.changedBytes.clear();
  std::size_t position = 0;
  while (position < difference.size()) {
    // A difference of 00 00 05 07 00 gives zero runs 2 and 1, changed runs 2 and 0, and changed
    // bytes 05 07. Either run of a pair can be zero but not both, so each round moves forward; an
    // empty difference leaves all three streams empty.
    std::uint64_t zeros = 0, changed = 0;
    for (; position < difference.size() && difference[position] == 0; ++position) ++zeros;
    for (; position < difference.size() && difference[position] != 0; ++position, ++changed) {
      streams.changedBytes.push_back(difference[position]);
    }
    appendVarint(streams.zeroRuns, zeros);
    appendVarint(streams.changedRuns, changed);
  }
}

inline BsdiffStreams bsdiffStreams(std::span<const unsigned char> reference, std::span<const unsigned char> target,
                                   const std::vector<BsdiffRecord>& records) {
  BsdiffStreams streams;
  streams.control = controlBytes(records);
  setDifference(streams, differenceOf(reference, target, records));
  std::uint64_t newPos = 0;
  for (const BsdiffRecord& record : records) {
    newPos += record.addLength;
    // The extra stream holds the copied parts of the target one after another; the added parts
    // between them are skipped.
    streams.extra.insert(streams.extra.end(), target.begin() + newPos, target.begin() + newPos + record.copyLength);
    newPos += record.copyLength;
  }
  return streams;
}

inline std::vector<Bytes> compressedStreams(const BsdiffStreams& streams) {
  // The order here is the one assembleBsdiff writes, and swapping two entries would give a delta
  // whose streams are read as each other.
  return {zstdFrame(streams.control), zstdFrame(streams.zeroRuns), zstdFrame(streams.changedRuns),
          zstdFrame(streams.changedBytes), zstdFrame(streams.extra)};
}

// The new size is stored as given and not derived from the streams.
inline Bytes bsdiffDelta(const BsdiffStreams& streams, std::uint64_t newSize) {
  return assembleBsdiff(compressedStreams(streams), newSize);
}

}  // namespace ulvenor::boot::testing
