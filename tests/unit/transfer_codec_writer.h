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

namespace ulvenor::boot::testing {

using Bytes = std::vector<unsigned char>;

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Deterministic bytes; `alphabet` below 256 makes them compressible.
inline Bytes pseudoRandomBytes(std::size_t count, std::uint32_t seed, unsigned alphabet = 256) {
  Bytes bytes(count);
  // Unsigned arithmetic wraps modulo 2^64, so overflow is well defined and a seed gives the same
  // bytes everywhere.
  std::uint64_t state = seed * 0x9e3779b97f4a7c15ull + 1;
  for (auto& byte : bytes) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Takes higher bits, because the lowest bits of such a generator repeat after short periods.
    // alphabet must not be 0.
    byte = static_cast<unsigned char>((state >> 33) % alphabet);
  }
  return bytes;
}

struct ZstdOptions {
  int level = 3;
  int windowLog = 0;  // 0: the library's choice
  // Only a view: the bytes must stay alive until the frame is made, and a decoder needs the same
  // prefix to read it.
  std::span<const unsigned char> prefix;
};

// One frame holding `input`.
inline Bytes zstdFrame(std::span<const unsigned char> input, const ZstdOptions& options = {}) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.level);
  if (options.windowLog != 0) ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, options.windowLog);
  if (!options.prefix.empty()) {
    // Long distance matching helps find matches far back in a large prefix. The prefix is
    // referenced, not copied, and applies to the next frame only.
    ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_refPrefix(context, options.prefix.data(), options.prefix.size());
  }
  // The bound covers the worst case for one pass, so incompressible input fits as well; the frame
  // is cut to its real size below.
  Bytes frame(ZSTD_compressBound(input.size()));
  std::size_t size = ZSTD_compress2(context, frame.data(), frame.size(), input.data(), input.size());
  // Freed before the result is tested, so the throw does not leak the context.
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  frame.resize(size);
  return frame;
}

// A hand-made frame of one raw block, declaring a window of 2^windowLog
// bytes (10..41) and no content size.
inline Bytes rawFrameWithWindow(int windowLog, std::string_view content) {
  // The zero descriptor means that a window byte follows and no content size is given. The window
  // exponent sits in the top five bits as windowLog - 10: 20 gives 10 << 3 = 0x50, and 41 gives
  // 31, the largest that fits.
  Bytes frame = {0x28, 0xb5, 0x2f, 0xfd, 0x00, static_cast<unsigned char>((windowLog - 10) << 3)};
  // The size starts at bit 3: five bytes of content give 1 | 40 = 41, stored as 29 00 00 in hex.
  // Only three bytes are written, which leaves 21 bits for the size.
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
  // Lowest byte first whatever the host's own order: 258 becomes 02 01 and six zeros.
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

struct BsdiffRecord {
  std::uint64_t addLength = 0;
  std::uint64_t copyLength = 0;
  // Moves the reference position from where the add run ended; a negative value goes back.
  std::int64_t seek = 0;
};

inline Bytes controlBytes(const std::vector<BsdiffRecord>& records) {
  Bytes control;
  for (const BsdiffRecord& record : records) {
    appendU64(control, record.addLength);
    appendU64(control, record.copyLength);
    // The cast keeps the two's complement bits, so -1 is written as eight ff bytes. Each record
    // takes 24 bytes.
    appendU64(control, static_cast<std::uint64_t>(record.seek));
  }
  return control;
}

// The header and three already compressed streams.
inline Bytes assembleBsdiff(const Bytes& control, const Bytes& difference, const Bytes& extra, std::uint64_t newSize,
                            std::string_view magic = "ULVBSD01") {
  // With the default magic the header is 8 + 4 * 8 = 40 bytes. The first three numbers are the
  // stream lengths as stored, the last is the length of the rebuilt target.
  Bytes delta(magic.begin(), magic.end());
  appendU64(delta, control.size());
  appendU64(delta, difference.size());
  appendU64(delta, extra.size());
  appendU64(delta, newSize);
  return concat({delta, control, difference, extra});
}

// The uncompressed streams that turn `reference` into `target` by `records`
// (which must stay inside both).
struct BsdiffStreams {
  Bytes control, difference, extra;
};

inline BsdiffStreams bsdiffStreams(std::span<const unsigned char> reference, std::span<const unsigned char> target,
                                   const std::vector<BsdiffRecord>& records) {
  BsdiffStreams streams{controlBytes(records), {}, {}};
  std::uint64_t newPos = 0;
  std::int64_t oldPos = 0;
  for (const BsdiffRecord& record : records) {
    for (std::uint64_t i = 0; i < record.addLength; ++i) {
      // The difference wraps modulo 256: target 3 minus reference 5 is stored as 254, and 5 + 254
      // wraps back to 3.
      streams.difference.push_back(static_cast<unsigned char>(target[newPos + i] - reference[oldPos + i]));
    }
    newPos += record.addLength;
    oldPos += static_cast<std::int64_t>(record.addLength);
    streams.extra.insert(streams.extra.end(), target.begin() + newPos, target.begin() + newPos + record.copyLength);
    newPos += record.copyLength;
    // Copied bytes advance only the target position. Starting from zero, a record of add 4, copy 2
    // and seek -1 leaves newPos at 6 and oldPos at 3.
    oldPos += record.seek;
  }
  return streams;
}

inline Bytes bsdiffDelta(const BsdiffStreams& streams, std::uint64_t newSize) {
  // newSize is passed separately from the streams, so a delta can also declare a length they do
  // not produce.
  return assembleBsdiff(zstdFrame(streams.control), zstdFrame(streams.difference), zstdFrame(streams.extra),
                        newSize);
}

}  // namespace ulvenor::boot::testing
