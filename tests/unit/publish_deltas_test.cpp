// The two delta methods of the publishing tool, applied back both by a small
// reader written here from the layout and by the bootstrapper's decoders.
#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "base/error.h"
#include "release/digest.h"
#include "tests/unit/codec_test_pe.h"
#include "tests/unit/test_support.h"
#include "tools/publish/bsdiff_delta.h"
#include "tools/publish/decode_check.h"
#include "tools/publish/x86_delta.h"
#include "tools/publish/zstd_compression.h"

namespace ulvenor::boot::publish {
namespace {

using boot::testing::randomBytes;

// Code-like bytes: instructions with 4-byte absolute addresses every 16 bytes.
std::string codeWithAddresses(std::size_t count, std::uint32_t base, std::uint32_t seed) {
  // The same seed with another base gives code that differs only in its address fields. In the
  // block at 32 with base 0x401000, bytes 36 to 39 hold 0x401000 + 96 = 0x401060. A tail shorter
  // than 16 bytes stays random.
  std::string code = randomBytes(count, seed);
  for (std::size_t at = 0; at + 16 <= count; at += 16) {
    const std::uint32_t address = base + static_cast<std::uint32_t>(at) * 3;
    std::memcpy(code.data() + at + 4, &address, sizeof address);
  }
  return code;
}

std::uint64_t u64At(const std::string& bytes, std::size_t at) {
  std::uint64_t value = 0;
  // Little-endian, read from the highest byte down: 01 02 followed by six zeros gives 0x0201.
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::string decompress(const std::string& frame) {
  // The output buffer is sized from the frame header, so a frame that does not record its content
  // size cannot be read here.
  const auto size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  EXPECT_NE(size, ZSTD_CONTENTSIZE_ERROR);
  EXPECT_NE(size, ZSTD_CONTENTSIZE_UNKNOWN);
  std::string out(size, '\0');
  EXPECT_EQ(ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size()), size);
  return out;
}

// The window a Zstandard frame declares, in bytes.
unsigned long long frameWindow(const std::string& frame) {
  ZSTD_frameHeader header{};
  // Zero means that the header was parsed completely; a positive result would ask for more input.
  EXPECT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
  return header.windowSize;
}

// Unsigned LEB128 varints, each followed by the next.
std::vector<std::uint64_t> varintsOf(const std::string& bytes) {
  std::vector<std::uint64_t> values;
  std::uint64_t value = 0;
  int shift = 0;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Seven bits per byte, lowest group first, with the high bit marking that more follow. AC 02
    // gives 44 + (2 << 7) = 300.
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) {
      values.push_back(value);
      value = 0;
      shift = 0;
    }
  }
  EXPECT_EQ(shift, 0) << "a varint is cut short";
  return values;
}

// The difference bytes the three run streams describe.
std::string differenceOf(const std::string& zeroRuns, const std::string& changedRuns, const std::string& changed) {
  const std::vector<std::uint64_t> zeros = varintsOf(zeroRuns), changes = varintsOf(changedRuns);
  EXPECT_EQ(zeros.size(), changes.size());
  // Unchanged positions belong in the zero runs, so a zero among the changed bytes means that the
  // runs were split wrongly.
  EXPECT_EQ(changed.find('\0'), std::string::npos) << "a changed byte is zero";
  std::string difference;
  std::size_t changedPos = 0;
  // Zero runs and changed runs alternate, zeros first. Runs 3, 2 and 1, 0 with the single changed
  // byte 05 give 00 00 00 05 00 00.
  for (std::size_t i = 0; i < std::min(zeros.size(), changes.size()); ++i) {
    difference.append(zeros[i], '\0');
    difference += changed.substr(changedPos, changes[i]);
    changedPos += changes[i];
  }
  EXPECT_EQ(changedPos, changed.size());
  return difference;
}

// The "bsdiff" layout applied as it is documented, independently of the tool.
std::string applyBsdiff(const std::string& delta, const std::string& old) {
  EXPECT_EQ(delta.substr(0, 8), "ULVBSD02");
  std::string streams[5];
  // The header takes 56 bytes: an 8-byte tag, five 8-byte compressed stream sizes from offset 8,
  // and the new file's size at 48. The five frames then follow back to back, and the last must end
  // exactly where the delta does.
  std::uint64_t at = 56;
  for (int i = 0; i < 5; ++i) {
    const std::uint64_t size = u64At(delta, 8 + 8 * i);
    EXPECT_LE(at + size, delta.size());
    const std::string frame = delta.substr(at, size);
    // Each stream is its own frame and may ask a decoder for a window of at most 4 MiB, however
    // long the stream is.
    EXPECT_LE(frameWindow(frame), 4u << 20);
    streams[i] = decompress(frame);
    at += size;
  }
  EXPECT_EQ(at, delta.size());
  const std::uint64_t n = u64At(delta, 48);
  const std::string& control = streams[0];
  const std::string difference = differenceOf(streams[1], streams[2], streams[3]);
  const std::string& extra = streams[4];
  EXPECT_EQ(control.size() % 24, 0u);
  std::string out;
  std::uint64_t oldPos = 0, diffPos = 0, extraPos = 0;
  // A record holds three 8-byte numbers: bytes to add to the old file, bytes to copy from the
  // extra stream, and a signed move of the old position.
  for (std::size_t record = 0; record + 24 <= control.size(); record += 24) {
    const std::uint64_t add = u64At(control, record), copy = u64At(control, record + 8);
    const auto seek = static_cast<std::int64_t>(u64At(control, record + 16));
    // Checked before any byte is read, since EXPECT macros would let the loop run on past the ends
    // of the strings.
    if (oldPos + add > old.size() || diffPos + add > difference.size() || extraPos + copy > extra.size()) {
      ADD_FAILURE() << "record " << record / 24 << " reads outside its streams";
      return {};
    }
    // The sum wraps at 256: old byte FF plus difference 02 gives 01.
    for (std::uint64_t i = 0; i < add; ++i) out.push_back(static_cast<char>(old[oldPos + i] + difference[diffPos + i]));
    oldPos += add;
    diffPos += add;
    out += extra.substr(extraPos, copy);
    extraPos += copy;
    // The move counts from the end of the bytes just added. From position 100, adding 20 and
    // seeking -50 leads to 70. Landing exactly at the old file's end is allowed.
    const std::int64_t next = static_cast<std::int64_t>(oldPos) + seek;
    EXPECT_GE(next, 0);
    EXPECT_LE(static_cast<std::uint64_t>(next), old.size());
    oldPos = static_cast<std::uint64_t>(next);
  }
  EXPECT_EQ(diffPos, difference.size());
  EXPECT_EQ(extraPos, extra.size());
  EXPECT_EQ(out.size(), n);
  return out;
}

std::string applyZstdPatch(const std::string& delta, const std::string& old) {
  std::string out(ZSTD_getFrameContentSize(delta.data(), delta.size()), '\0');
  ZSTD_DCtx* context = ZSTD_createDCtx();
  // libzstd refuses windows above 2^27 bytes by default, and a frame made against a large old file
  // may declare more.
  ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, 31);
  // The old file has to be referenced before decompression. The context keeps a pointer and does
  // not copy it, and the prefix serves the next frame only.
  ZSTD_DCtx_refPrefix(context, old.data(), old.size());
  const std::size_t written = ZSTD_decompressDCtx(context, out.data(), out.size(), delta.data(), delta.size());
  ZSTD_freeDCtx(context);
  EXPECT_FALSE(ZSTD_isError(written)) << ZSTD_getErrorName(written);
  return out;
}

// One pair of files; the name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores.
struct DeltaCase {
  const char* name;
  std::string old;
  std::string now;
};

std::vector<DeltaCase> deltaCases() {
  const std::string code = codeWithAddresses(120000, 0x401000, 7);
  // Each address lies 0x40 above its counterpart in the old code, and the 64 bytes inserted at
  // 60000 also move the second half.
  std::string shifted = codeWithAddresses(120000, 0x401040, 7);
  shifted.insert(60000, randomBytes(64, 8));
  std::string inserted = randomBytes(90000, 9);
  std::string withInsertion = inserted;
  // The middle insertion comes first, so 30000 still counts from the start of the old bytes.
  withInsertion.insert(30000, "a few new bytes in the middle");
  withInsertion.insert(0, "and some in front");
  return {
      {"ShiftedCodeWithChangedAddresses", code, shifted},
      {"Insertions", inserted, withInsertion},
      {"EmptyOldFile", "", randomBytes(5000, 10)},
      {"IdenticalOldFile", inserted, inserted},
      {"NewFileShorterThanOld", code, code.substr(1000, 20000)},
  };
}

class DeltaRoundTrip : public ::testing::TestWithParam<DeltaCase> {};

TEST_P(DeltaRoundTrip, BsdiffRebuildsTheNewFile) {
  const DeltaCase& c = GetParam();
  const std::string delta = makeBsdiffDelta(asBytes(c.old), asBytes(c.now), 3);
  // The local reader and the bootstrapper's decoder must both accept the delta, so an error that
  // encoder and decoder share would still show up here.
  EXPECT_EQ(applyBsdiff(delta, c.old), c.now);
  std::string why;
  EXPECT_TRUE(deltaDecodesTo(DeltaMethod::Bsdiff, asBytes(delta), asBytes(c.old), c.now.size(), sha256Hex(c.now), &why))
      << why;
}

TEST_P(DeltaRoundTrip, ZstdPatchRebuildsTheNewFile) {
  const DeltaCase& c = GetParam();
  const std::string delta = zstdCompress(asBytes(c.now), asBytes(c.old), 3);
  EXPECT_EQ(applyZstdPatch(delta, c.old), c.now);
  std::string why;
  EXPECT_TRUE(
      deltaDecodesTo(DeltaMethod::ZstdPatch, asBytes(delta), asBytes(c.old), c.now.size(), sha256Hex(c.now), &why))
      << why;
}

INSTANTIATE_TEST_SUITE_P(Cases, DeltaRoundTrip, ::testing::ValuesIn(deltaCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BsdiffDelta, ShiftedAddressesCostFarLessThanTheFile) {
  const std::string old = codeWithAddresses(200000, 0x401000, 11);
  const std::string now = codeWithAddresses(200000, 0x402000, 11);
  const std::string delta = makeBsdiffDelta(asBytes(old), asBytes(now), 19);
  // Adding 0x1000 to the addresses leaves mostly one repeated difference byte of 10 in each
  // 16-byte block. That compresses well, so the delta must stay under 10000 bytes for 200000.
  EXPECT_LT(delta.size(), now.size() / 20);
  EXPECT_EQ(applyBsdiff(delta, old), now);
}

TEST(BsdiffDelta, StreamLargerThanItsWindowStillRebuildsTheFile) {
  // 5 MiB of new bytes, all in the extra stream, longer than its 4 MiB window.
  const std::string old = randomBytes(1000, 13);
  const std::string now = randomBytes(5u << 20, 14);
  const std::string delta = makeBsdiffDelta(asBytes(old), asBytes(now), 1);
  EXPECT_EQ(applyBsdiff(delta, old), now);
  std::string why;
  EXPECT_TRUE(deltaDecodesTo(DeltaMethod::Bsdiff, asBytes(delta), asBytes(old), now.size(), sha256Hex(now), &why))
      << why;
}

TEST(DeltaCheck, RefusesADeltaThatRebuildsOtherBytes) {
  const std::string old = randomBytes(4000, 12);
  const std::string now = old + "tail";
  std::string delta = makeBsdiffDelta(asBytes(old), asBytes(now), 3);
  // The delta is intact and the size is right; the expected digest, taken from the old file, is
  // the one thing that does not fit.
  EXPECT_FALSE(deltaDecodesTo(DeltaMethod::Bsdiff, asBytes(delta), asBytes(old), now.size(), sha256Hex(old)));
  // Now the digest is the right one and a single bit in the middle of the delta is wrong.
  delta[delta.size() / 2] ^= 0x40;
  EXPECT_FALSE(deltaDecodesTo(DeltaMethod::Bsdiff, asBytes(delta), asBytes(old), now.size(), sha256Hex(now)));
}

TEST(DeltaCheck, RefusesAnX86DeltaAppliedToAnotherProgram) {
  const std::string old = boot::testing::buildPe(boot::testing::samplePeFixture(30, 3));
  const std::string other = boot::testing::buildPe(boot::testing::samplePeFixture(30, 4));
  const std::string now = boot::testing::buildPe(boot::testing::samplePeFixture(31, 3));
  const std::optional<std::string> delta = makeX86Delta(asBytes(old), asBytes(now), 3);
  ASSERT_TRUE(delta);
  std::string why;
  EXPECT_TRUE(deltaDecodesTo(DeltaMethod::X86_64, asBytes(*delta), asBytes(old), now.size(), sha256Hex(now), &why))
      << why;
  // The same delta fails against a different old program, and below it fails when it is passed off
  // as the other method.
  EXPECT_FALSE(deltaDecodesTo(DeltaMethod::X86_64, asBytes(*delta), asBytes(other), now.size(), sha256Hex(now)));
  EXPECT_FALSE(deltaDecodesTo(DeltaMethod::Bsdiff, asBytes(*delta), asBytes(old), now.size(), sha256Hex(now)));
}

TEST(ZstdCompression, WindowCoversTheObjectUpToTheLimit) {
  // The result is the smallest power of two that holds the object, kept between 10 and 31: 1024
  // fits 2^10, 1025 needs 2^11, and 2^40 is cut to 31.
  EXPECT_EQ(windowLogCovering(0), 10u);
  EXPECT_EQ(windowLogCovering(1024), 10u);
  EXPECT_EQ(windowLogCovering(1025), 11u);
  EXPECT_EQ(windowLogCovering(4ull << 20), 22u);
  EXPECT_EQ(windowLogCovering(1ull << 40), 31u);
}

}  // namespace
}  // namespace ulvenor::boot::publish
