/*
 * Holds the portable SHA-256 compression and the choice among the implementations. The selector
 * asks for the SHA-extension version, then the AVX2 one, and falls back to the portable one. Each
 * query checks the processor at run time and returns null if the code cannot run there or was not
 * built in. Padding the message and setting the initial state are the caller's task.
 */
#include "base/sha256_compress.h"

#ifdef ULVENOR_SHA256_X86_EXTENSIONS
#include <cpuid.h>
#endif

namespace ulvenor::boot {
namespace {

// `bits` must be 1 to 31, since shifting a 32-bit value by 32 is undefined.
constexpr std::uint32_t rotateRight(std::uint32_t x, int bits) { return (x >> bits) | (x << (32 - bits)); }

constexpr std::uint32_t choose(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) ^ (~x & z); }
constexpr std::uint32_t majority(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return (x & y) ^ (x & z) ^ (y & z);
}
constexpr std::uint32_t bigSigma0(std::uint32_t x) { return rotateRight(x, 2) ^ rotateRight(x, 13) ^ rotateRight(x, 22); }
constexpr std::uint32_t bigSigma1(std::uint32_t x) { return rotateRight(x, 6) ^ rotateRight(x, 11) ^ rotateRight(x, 25); }
constexpr std::uint32_t smallSigma0(std::uint32_t x) { return rotateRight(x, 7) ^ rotateRight(x, 18) ^ (x >> 3); }
constexpr std::uint32_t smallSigma1(std::uint32_t x) { return rotateRight(x, 17) ^ rotateRight(x, 19) ^ (x >> 10); }

// Assembles the word byte by byte, so neither the alignment of the input nor the byte order of the
// machine matters.
std::uint32_t readBigEndian32(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

void compressOneBlock(std::uint32_t state[8], const unsigned char* block) {
  std::uint32_t schedule[64];
  for (int t = 0; t < 16; ++t) schedule[t] = readBigEndian32(block + 4 * t);
  for (int t = 16; t < 64; ++t) {
    // Each new word depends on words 2, 7, 15 and 16 places back, so the schedule must be filled
    // in ascending order. Sums wrap modulo 2^32, as SHA-256 requires.
    schedule[t] = smallSigma1(schedule[t - 2]) + schedule[t - 7] + smallSigma0(schedule[t - 15]) + schedule[t - 16];
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int t = 0; t < 64; ++t) {
    const std::uint32_t t1 = h + bigSigma1(e) + choose(e, f, g) + kSha256RoundConstants[t] + schedule[t];
    const std::uint32_t t2 = bigSigma0(a) + majority(a, b, c);
    // The words shift from the last to the first, so that each is copied before it is overwritten.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding to the old state, not replacing it, chains this block to those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

#ifdef ULVENOR_SHA256_X86_EXTENSIONS
// CPUID feature bits: leaf 1 ECX, and leaf 7 subleaf 0 EBX.
constexpr unsigned kSsse3Bit = 1u << 9;
constexpr unsigned kSse41Bit = 1u << 19;
constexpr unsigned kShaBit = 1u << 29;
constexpr unsigned kOsSavesExtendedStateBit = 1u << 27;
constexpr unsigned kAvxBit = 1u << 28;
constexpr unsigned kAvx2Bit = 1u << 5;
constexpr unsigned kBmi2Bit = 1u << 8;
// XCR0: the operating system saves the SSE and the upper AVX halves of registers.
constexpr unsigned long long kSseAndAvxState = 0x6;

bool processorHasShaExtensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  if ((ecx & kSsse3Bit) == 0 || (ecx & kSse41Bit) == 0) return false;
  // Leaf 7 is queried only after the leaf 1 bits have been tested, because the call overwrites the
  // same variables.
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & kShaBit) != 0;
}

unsigned long long extendedControlRegister0() {
  unsigned low = 0, high = 0;
  // This instruction faults unless the operating system has enabled it, so the caller tests
  // kOsSavesExtendedStateBit first.
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (static_cast<unsigned long long>(high) << 32) | low;
}

bool processorHasAvx2AndBmi2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  if ((ecx & kOsSavesExtendedStateBit) == 0 || (ecx & kAvxBit) == 0) return false;
  // Both bits must be set: a value of 0x2 means the upper register halves are not preserved, and
  // AVX2 is refused.
  if ((extendedControlRegister0() & kSseAndAvxState) != kSseAndAvxState) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & kAvx2Bit) != 0 && (ebx & kBmi2Bit) != 0;
}
#endif

}  // namespace

// Blocks are folded in order into the same state; a count of zero leaves it unchanged.
void sha256CompressPortable(std::uint32_t state[8], const unsigned char* blocks, std::size_t blockCount) {
  for (std::size_t i = 0; i < blockCount; ++i) compressOneBlock(state, blocks + i * kSha256BlockSize);
}

Sha256Compress sha256ShaExtensionCompress() {
#ifdef ULVENOR_SHA256_X86_EXTENSIONS
  if (processorHasShaExtensions()) return &sha256CompressShaExtensions;
#endif
  return nullptr;
}

Sha256Compress sha256Avx2Compress() {
#ifdef ULVENOR_SHA256_X86_EXTENSIONS
  if (processorHasAvx2AndBmi2()) return &sha256CompressAvx2;
#endif
  return nullptr;
}

Sha256Compress selectSha256Compress() {
  // Initialisation of a local static runs once even when several threads make the first call
  // together.
  static const Sha256Compress chosen = [] {
    if (const Sha256Compress extensions = sha256ShaExtensionCompress()) return extensions;
    if (const Sha256Compress avx2 = sha256Avx2Compress()) return avx2;
    return Sha256Compress{&sha256CompressPortable};
  }();
  return chosen;
}

}  // namespace ulvenor::boot
