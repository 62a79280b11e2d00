// SHA-256 compression with the x86 SHA extensions. Only the functions here are
// compiled for SHA, SSE4.1 and SSSE3; the rest of the program keeps the baseline
// instruction set, and selectSha256Compress() calls this after CPUID says it may.
#include "base/sha256_compress.h"

#ifdef ULVENOR_SHA256_X86_EXTENSIONS

#include <immintrin.h>

#define ULVENOR_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace ulvenor::boot {
namespace {

// Four message words t..t+3, read big-endian, as lanes 0..3.
ULVENOR_SHA_TARGET inline __m128i loadMessageWords(const unsigned char* bytes) {
  const __m128i swapBytesOfEachWord = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)), swapBytesOfEachWord);
}

// Words t..t+3 of the schedule from the sixteen before them, held oldest first:
// W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16].
ULVENOR_SHA_TARGET inline __m128i nextMessageWords(__m128i oldest, __m128i second, __m128i third, __m128i newest) {
  // W[t-16] + s0(W[t-15]) for the four lanes.
  __m128i words = _mm_sha256msg1_epu32(oldest, second);
  // W[t-7]: lanes 1..3 of `third` followed by lane 0 of `newest`.
  words = _mm_add_epi32(words, _mm_alignr_epi8(newest, third, 4));
  // s1(W[t-2]), where the last two lanes depend on the first two.
  return _mm_sha256msg2_epu32(words, newest);
}

// Four rounds starting at round `firstRound`. The instruction keeps the working
// words as (a, b, e, f) and (c, d, g, h) with a and c in the top lanes, runs two
// rounds, and returns the new (a, b, e, f); the old one is then (c, d, g, h).
ULVENOR_SHA_TARGET inline void fourRounds(__m128i& abef, __m128i& cdgh, __m128i words, int firstRound) {
  const __m128i constants = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + firstRound));
  const __m128i wordsPlusConstants = _mm_add_epi32(words, constants);
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wordsPlusConstants);
  // Lanes 2 and 3 hold the inputs of the next two rounds.
  abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wordsPlusConstants, 0x0E));
}

ULVENOR_SHA_TARGET void compressBlock(__m128i& abef, __m128i& cdgh, const unsigned char* block) {
  const __m128i abefBefore = abef;
  const __m128i cdghBefore = cdgh;
  __m128i words0 = loadMessageWords(block);
  __m128i words1 = loadMessageWords(block + 16);
  __m128i words2 = loadMessageWords(block + 32);
  __m128i words3 = loadMessageWords(block + 48);
  fourRounds(abef, cdgh, words0, 0);
  fourRounds(abef, cdgh, words1, 4);
  fourRounds(abef, cdgh, words2, 8);
  fourRounds(abef, cdgh, words3, 12);
  for (int round = 16; round < 64; round += 16) {
    words0 = nextMessageWords(words0, words1, words2, words3);
    fourRounds(abef, cdgh, words0, round);
    words1 = nextMessageWords(words1, words2, words3, words0);
    fourRounds(abef, cdgh, words1, round + 4);
    words2 = nextMessageWords(words2, words3, words0, words1);
    fourRounds(abef, cdgh, words2, round + 8);
    words3 = nextMessageWords(words3, words0, words1, words2);
    fourRounds(abef, cdgh, words3, round + 12);
  }
  abef = _mm_add_epi32(abef, abefBefore);
  cdgh = _mm_add_epi32(cdgh, cdghBefore);
}

}  // namespace

ULVENOR_SHA_TARGET void sha256CompressShaExtensions(std::uint32_t state[8], const unsigned char* blocks,
                                                    std::size_t blockCount) {
  auto lane = [](std::uint32_t word) { return static_cast<int>(word); };
  __m128i abef = _mm_set_epi32(lane(state[0]), lane(state[1]), lane(state[4]), lane(state[5]));
  __m128i cdgh = _mm_set_epi32(lane(state[2]), lane(state[3]), lane(state[6]), lane(state[7]));
  for (std::size_t i = 0; i < blockCount; ++i) compressBlock(abef, cdgh, blocks + i * kSha256BlockSize);
  state[0] = static_cast<std::uint32_t>(_mm_extract_epi32(abef, 3));
  state[1] = static_cast<std::uint32_t>(_mm_extract_epi32(abef, 2));
  state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(abef, 1));
  state[5] = static_cast<std::uint32_t>(_mm_extract_epi32(abef, 0));
  state[2] = static_cast<std::uint32_t>(_mm_extract_epi32(cdgh, 3));
  state[3] = static_cast<std::uint32_t>(_mm_extract_epi32(cdgh, 2));
  state[6] = static_cast<std::uint32_t>(_mm_extract_epi32(cdgh, 1));
  state[7] = static_cast<std::uint32_t>(_mm_extract_epi32(cdgh, 0));
}

}  // namespace ulvenor::boot

#endif  // ULVENOR_SHA256_X86_EXTENSIONS
