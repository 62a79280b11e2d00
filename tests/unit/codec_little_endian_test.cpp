/*
 * Fixes the byte order of the little-endian helpers from both sides: known bytes are read at odd
 * offsets, and integers that were appended to a string or written into a buffer are read back. A
 * reader and a writer that shared a wrong order would still agree with each other, so the writing
 * tests also look at the lowest byte directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "codec/little_endian.h"

namespace ulvenor::boot {
namespace {

std::span<const unsigned char> bytesOf(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

TEST(LittleEndian, ReadsLowestByteFirstAtAnyOffset) {
  const std::string bytes("\x01\x02\x03\x04\x05\x06\x07\x08\x09\xfe\xff", 11);
  EXPECT_EQ(readU16(bytesOf(bytes), 0), 0x0201u);
  EXPECT_EQ(readU32(bytesOf(bytes), 1), 0x05040302u);
  // Takes bytes 3 to 10, the last eight of the eleven, so the read ends exactly at the end of the
  // span.
  EXPECT_EQ(readU64(bytesOf(bytes), 3), 0xfffe090807060504u);
  EXPECT_EQ(readU32(bytesOf(bytes).data() + 7), 0xfffe0908u);
}

TEST(LittleEndian, AppendedIntegersReadBack) {
  const std::uint64_t values[] = {0, 1, 0xff, 0x100, 0x7fffffff, 0xffffffff, 0x100000000, 0x8000000000000001,
                                  ~std::uint64_t{0}};
  for (std::uint64_t value : values) {
    std::string out("x");
    appendU32(out, static_cast<std::uint32_t>(value));
    appendU64(out, value);
    // One leading byte, four and eight: the integers start at 1 and 5, both unaligned.
    ASSERT_EQ(out.size(), 13u);
    EXPECT_EQ(static_cast<unsigned char>(out[1]), value & 0xff) << value;
    // The cast keeps the low half: 0x100000000 is stored here as 0, while the eight-byte copy
    // keeps it whole.
    EXPECT_EQ(readU32(bytesOf(out), 1), static_cast<std::uint32_t>(value)) << value;
    EXPECT_EQ(readU64(bytesOf(out), 5), value) << value;
  }
}

TEST(LittleEndian, WrittenIntegersLandLowestByteFirstAndReadBack) {
  const std::uint64_t values[] = {0, 1, 0xff, 0x100, 0x7fffffff, 0xffffffff, 0x100000000, 0x8000000000000001,
                                  ~std::uint64_t{0}};
  for (std::uint64_t value : values) {
    // Twelve written bytes between two guards at 0 and 13, which show a write outside its range.
    std::string out(14, '\x5a');
    auto* at = reinterpret_cast<unsigned char*>(out.data());
    writeU32(at + 1, static_cast<std::uint32_t>(value));
    writeU64(at + 5, value);
    EXPECT_EQ(static_cast<unsigned char>(out[1]), value & 0xff) << value;
    EXPECT_EQ(static_cast<unsigned char>(out[5]), value & 0xff) << value;
    EXPECT_EQ(readU32(bytesOf(out), 1), static_cast<std::uint32_t>(value)) << value;
    EXPECT_EQ(readU64(bytesOf(out), 5), value) << value;
    EXPECT_EQ(out[0], '\x5a');
    EXPECT_EQ(out[13], '\x5a');
  }
}

}  // namespace
}  // namespace ulvenor::boot
