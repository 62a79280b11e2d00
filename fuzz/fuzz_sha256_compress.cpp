// The processor-specific SHA-256 compressions against the portable one: every
// message, fed in pieces whose sizes the input's first bytes choose, must give
// the same state after each piece with every compression this machine runs.
#include <algorithm>
#include <cstring>

#include "base/sha256_compress.h"
#include "base/sha256_stream.h"
#include "fuzz/fuzz_support.h"

using namespace ulvenor::boot;

namespace {

void digestInPieces(Sha256Compress compress, const std::uint8_t* pieceSizes, std::size_t pieceCount,
                    const std::uint8_t* message, std::size_t size, unsigned char digest[kSha256DigestSize]) {
  Sha256Stream stream(compress);
  std::size_t offset = 0;
  for (std::size_t piece = 0; offset < size; ++piece) {
    // 1 to 256 bytes a piece, so that lone blocks and runs of them both reach the compression.
    const std::size_t wanted = pieceCount == 0 ? size : 1 + pieceSizes[piece % pieceCount] * 131u % 256;
    const std::size_t count = std::min(wanted, size - offset);
    stream.update(message + offset, count);
    offset += count;
  }
  stream.finish(digest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t pieceCount = size == 0 ? 0 : std::min<std::size_t>(data[0] % 8, size - 1);
  const std::uint8_t* pieceSizes = data + (size == 0 ? 0 : 1);
  const std::size_t skipped = size == 0 ? 0 : 1 + pieceCount;
  const std::uint8_t* message = data + skipped;
  const std::size_t messageSize = size - skipped;

  unsigned char expected[kSha256DigestSize];
  digestInPieces(&sha256CompressPortable, pieceSizes, pieceCount, message, messageSize, expected);
  for (const Sha256Compress compress : {sha256ShaExtensionCompress(), sha256Avx2Compress()}) {
    if (compress == nullptr) continue;
    unsigned char digest[kSha256DigestSize];
    digestInPieces(compress, pieceSizes, pieceCount, message, messageSize, digest);
    fuzz::check(std::memcmp(digest, expected, sizeof digest) == 0, "same digest as the portable compression");
  }
  return 0;
}
