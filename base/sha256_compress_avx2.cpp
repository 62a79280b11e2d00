// SHA-256 compression for x86-64 processors without the SHA instructions. The
// message schedule, a third of the work, is computed for two blocks at once in
// the two 128-bit halves of AVX2 registers, four words a block per step; the
// rounds stay scalar and use BMI2's rotate, which leaves the flags alone. Only
// the functions here are compiled for AVX2 and BMI2; selectSha256Compress()
// calls this after CPUID and the operating system say the registers exist.
#include "base/sha256_compress.h"

#ifdef ULVENOR_SHA256_X86_EXTENSIONS

#include <immintrin.h>

#define ULVENOR_AVX2_TARGET __attribute__((target("avx2,bmi2")))

namespace ulvenor::boot {
namespace {

constexpr int kGroups = 16;  // four schedule words each

// Words t..t+3 of two blocks, the first block in the low half, the second in the high half.
ULVENOR_AVX2_TARGET inline __m256i loadWordsOfTwoBlocks(const unsigned char* first, const unsigned char* second) {
  const __m256i swapBytesOfEachWord = _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3,  //
                                                      12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  const __m256i words = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(second)), 1);
  return _mm256_shuffle_epi8(words, swapBytesOfEachWord);
}

template <int Bits>
ULVENOR_AVX2_TARGET inline __m256i rotateRight(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, Bits), _mm256_slli_epi32(x, 32 - Bits));
}

ULVENOR_AVX2_TARGET inline __m256i smallSigma0(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(rotateRight<7>(x), rotateRight<18>(x)), _mm256_srli_epi32(x, 3));
}

ULVENOR_AVX2_TARGET inline __m256i smallSigma1(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(rotateRight<17>(x), rotateRight<19>(x)), _mm256_srli_epi32(x, 10));
}

// Words t..t+3 from the sixteen before them, held oldest first:
// W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16]. The s1 term of words t+2
// and t+3 needs words t and t+1, so it is added in a second step.
ULVENOR_AVX2_TARGET inline __m256i nextWords(__m256i oldest, __m256i second, __m256i third, __m256i newest) {
  __m256i sum = _mm256_add_epi32(oldest, smallSigma0(_mm256_alignr_epi8(second, oldest, 4)));
  sum = _mm256_add_epi32(sum, _mm256_alignr_epi8(newest, third, 4));
  // Lanes 2 and 3 of `newest` (W[t-2], W[t-1]) moved to lanes 0 and 1.
  const __m256i firstTwo = _mm256_add_epi32(sum, smallSigma1(_mm256_shuffle_epi32(newest, 0xFE)));
  // Lanes 0 and 1 of `firstTwo` (W[t], W[t+1]) moved to lanes 2 and 3.
  const __m256i lastTwo = _mm256_add_epi32(sum, smallSigma1(_mm256_shuffle_epi32(firstTwo, 0x40)));
  return _mm256_blend_epi32(firstTwo, lastTwo, 0xCC);
}

// Schedule words plus round constants of two blocks: group g holds words
// 4g..4g+3 of the first block, then of the second.
struct TwoSchedules {
  alignas(32) std::uint32_t words[kGroups * 8];
};

ULVENOR_AVX2_TARGET inline void storePlusConstants(TwoSchedules& schedules, int group, __m256i words) {
  const __m256i constants = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * group)));
  _mm256_store_si256(reinterpret_cast<__m256i*>(schedules.words + 8 * group), _mm256_add_epi32(words, constants));
}

ULVENOR_AVX2_TARGET void scheduleTwoBlocks(TwoSchedules& schedules, const unsigned char* first,
                                           const unsigned char* second) {
  __m256i words0 = loadWordsOfTwoBlocks(first, second);
  __m256i words1 = loadWordsOfTwoBlocks(first + 16, second + 16);
  __m256i words2 = loadWordsOfTwoBlocks(first + 32, second + 32);
  __m256i words3 = loadWordsOfTwoBlocks(first + 48, second + 48);
  storePlusConstants(schedules, 0, words0);
  storePlusConstants(schedules, 1, words1);
  storePlusConstants(schedules, 2, words2);
  storePlusConstants(schedules, 3, words3);
  for (int group = 4; group < kGroups; group += 4) {
    words0 = nextWords(words0, words1, words2, words3);
    storePlusConstants(schedules, group, words0);
    words1 = nextWords(words1, words2, words3, words0);
    storePlusConstants(schedules, group + 1, words1);
    words2 = nextWords(words2, words3, words0, words1);
    storePlusConstants(schedules, group + 2, words2);
    words3 = nextWords(words3, words0, words1, words2);
    storePlusConstants(schedules, group + 3, words3);
  }
}

ULVENOR_AVX2_TARGET inline std::uint32_t rotateRight32(std::uint32_t x, int bits) {
  return (x >> bits) | (x << (32 - bits));
}

// The 64 rounds of one block; `block` is 0 or 1, the half of `schedules` it reads.
ULVENOR_AVX2_TARGET void runRounds(std::uint32_t state[8], const TwoSchedules& schedules, int block) {
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int round = 0; round < 64; ++round) {
    const std::uint32_t wordPlusConstant = schedules.words[8 * (round / 4) + 4 * block + round % 4];
    const std::uint32_t bigSigma1 = rotateRight32(e, 6) ^ rotateRight32(e, 11) ^ rotateRight32(e, 25);
    const std::uint32_t choose = (e & f) ^ (~e & g);
    const std::uint32_t t1 = h + bigSigma1 + choose + wordPlusConstant;
    const std::uint32_t bigSigma0 = rotateRight32(a, 2) ^ rotateRight32(a, 13) ^ rotateRight32(a, 22);
    const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + bigSigma0 + majority;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

ULVENOR_AVX2_TARGET void sha256CompressAvx2(std::uint32_t state[8], const unsigned char* blocks,
                                            std::size_t blockCount) {
  TwoSchedules schedules;
  std::size_t i = 0;
  for (; i + 2 <= blockCount; i += 2) {
    const unsigned char* first = blocks + i * kSha256BlockSize;
    scheduleTwoBlocks(schedules, first, first + kSha256BlockSize);
    runRounds(state, schedules, 0);
    runRounds(state, schedules, 1);
  }
  if (i < blockCount) {
    // A lone last block fills both halves; only the first is used.
    const unsigned char* last = blocks + i * kSha256BlockSize;
    scheduleTwoBlocks(schedules, last, last);
    runRounds(state, schedules, 0);
  }
}

}  // namespace ulvenor::boot

#endif  // ULVENOR_SHA256_X86_EXTENSIONS
