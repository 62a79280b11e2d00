/*
 * Checks the reversible rewrite of x86-64 code in which the relative operands of calls and
 * RIP-relative instructions are replaced by the addresses they lead to. storeOperandsAsTargets
 * changes the bytes in place and restoreOperandsFromTargets undoes it; both need the same layout
 * and file offset, since these give each byte its address. Small hand-made instructions fix the
 * stored form, and random runs check that any input survives the round trip.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/extra_code_operands.h"
#include "codec/pe_image.h"
#include "tests/unit/codec_test_pe.h"

namespace ulvenor::boot {
namespace {

using Bytes = std::vector<unsigned char>;

// One executable section of 64 KiB at relative address 0x1000, file offset 0x400.
PeImage codeLayout() {
  PeImage layout;
  layout.sizeOfImage = 0x20000;
  layout.sizeOfHeaders = 0x400;
  // Within this section a relative address is the file offset plus 0xC00, so offset 0x410 lies at
  // 0x1010.
  layout.sections.push_back({0x1000, 0x10000, 0x400, 0x10000, true});
  return layout;
}

TEST(ExtraCodeOperands, CallsAndRipRelativeOperandsAreStoredAsTargets) {
  const PeImage layout = codeLayout();
  struct Row {
    const char* name;
    Bytes code, stored;  // at file offset 0x410, relative address 0x1010
  };
  // The target is the address after the instruction plus the operand. The first call ends at
  // 0x1015, and 0x1015 + 0x10 = 0x1025 is stored as 25 10 00 00. The backward call has operand
  // -21, giving 0x1000. An operand cut off by the end of the run is left as it is.
  const Row rows[] = {
      {"a call", {0xe8, 0x10, 0, 0, 0, 0x90}, {0xe8, 0x25, 0x10, 0, 0, 0x90}},
      {"a call backwards", {0xe8, 0xeb, 0xff, 0xff, 0xff}, {0xe8, 0x00, 0x10, 0, 0}},
      {"a load with REX.W", {0x48, 0x8b, 0x05, 0, 0x10, 0, 0}, {0x48, 0x8b, 0x05, 0x17, 0x20, 0, 0}},
      {"a call through memory", {0xff, 0x15, 0x02, 0, 0, 0}, {0xff, 0x15, 0x18, 0x10, 0, 0}},
      {"two calls back to back", {0xe8, 0, 0, 0, 0, 0xe8, 0, 0, 0, 0}, {0xe8, 0x15, 0x10, 0, 0, 0xe8, 0x1a, 0x10, 0, 0}},
      {"a call's operand holding E8 is not an instruction",
       {0xe8, 0xe8, 0, 0, 0, 0x90},
       {0xe8, 0xfd, 0x10, 0, 0, 0x90}},
      {"a call cut short by the end", {0x90, 0xe8, 0, 0, 0}, {0x90, 0xe8, 0, 0, 0}},
      {"jumps stay", {0xe9, 1, 0, 0, 0, 0x0f, 0x84, 1, 0, 0, 0}, {0xe9, 1, 0, 0, 0, 0x0f, 0x84, 1, 0, 0, 0}},
      {"a load from a register stays", {0x8b, 0xc1, 0x8b, 0x45, 0x08}, {0x8b, 0xc1, 0x8b, 0x45, 0x08}},
  };
  for (const Row& row : rows) {
    Bytes bytes = row.code;
    storeOperandsAsTargets(layout, 0x410, bytes);
    EXPECT_EQ(bytes, row.stored) << row.name;
    restoreOperandsFromTargets(layout, 0x410, bytes);
    EXPECT_EQ(bytes, row.code) << row.name;
  }
}

// Any bytes turn back into themselves, wherever a run starts and ends, and
// only the parts in executable sections change: here a program's headers,
// code and data, and random bytes as code.
TEST(ExtraCodeOperands, AnyBytesComeBackAndOnlyCodeChanges) {
  const std::string program = testing::buildPe(testing::samplePeFixture(40, 3));
  const PeImage image = *readPeImage({reinterpret_cast<const unsigned char*>(program.data()), program.size()});
  const PeSection& text = image.sections.at(0);
  ASSERT_TRUE(text.executable);
  std::mt19937 random(5);
  for (int run = 0; run < 200; ++run) {
    const auto from = static_cast<std::uint32_t>(random() % program.size());
    // The length may be 0, and a run may start or stop inside an instruction or cross a section
    // border; the round trip must hold for these too.
    const auto length = static_cast<std::uint32_t>(random() % (program.size() - from));
    const Bytes original(program.begin() + from, program.begin() + from + length);
    Bytes bytes = original;
    storeOperandsAsTargets(image, from, bytes);
    for (std::uint32_t i = 0; i < length; ++i) {
      const std::uint32_t at = from + i;
      if (at < text.rawOffset || at >= text.rawOffset + text.rawSize) {
        ASSERT_EQ(bytes[i], original[i]) << "byte " << at << " outside the code changed";
      }
    }
    restoreOperandsFromTargets(image, from, bytes);
    ASSERT_EQ(bytes, original) << "run from " << from << ", " << length << " bytes";
  }
  Bytes code(program.begin() + text.rawOffset, program.begin() + text.rawOffset + text.rawSize);
  const Bytes before = code;
  storeOperandsAsTargets(image, text.rawOffset, code);
  // Guards against an empty success: if the rewrite did nothing, every round trip above would pass
  // as well.
  EXPECT_NE(code, before);
  // 64 KiB starting at offset 0x400 fills the executable section exactly. Random bytes hold
  // opcodes at arbitrary places, so the reverse pass must recognize the same instructions even
  // after their operands have changed.
  Bytes noise(1 << 16);
  for (unsigned char& byte : noise) byte = static_cast<unsigned char>(random());
  const Bytes noiseBefore = noise;
  storeOperandsAsTargets(codeLayout(), 0x400, noise);
  restoreOperandsFromTargets(codeLayout(), 0x400, noise);
  EXPECT_EQ(noise, noiseBefore);
}

}  // namespace
}  // namespace ulvenor::boot
