/*
 * Builds small 64-bit programs in memory and checks how they are read. samplePeFixture describes a
 * program, buildPe lays it out as a file, readPeImage parses that file, and findReferences lists
 * the places in it that point elsewhere in the program. Expected counts come from the fixture and
 * not from the parser, so the two sides check each other. The last test breaks the headers and
 * tables of a good file and expects readPeImage to return nothing.
 */
#include <gtest/gtest.h>

#include <functional>

#include "codec/pe_image.h"
#include "codec/x86_references.h"
#include "tests/unit/codec_test_pe.h"

namespace ulvenor::boot {
namespace {

using testing::buildPe;
using testing::expectedReferenceCount;
using testing::PeFixture;
using testing::samplePeFixture;

std::span<const unsigned char> bytesOf(const std::string& file) {
  return {reinterpret_cast<const unsigned char*>(file.data()), file.size()};
}

std::uint32_t u32At(const std::string& file, std::size_t at) {
  std::uint32_t value = 0;
  // Starts at the highest byte and shifts down to the lowest: 78 56 34 12 gives 0x12345678.
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(file[at + i]);
  return value;
}

void setU32(std::string& file, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) file[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Offsets inside the fixture's headers.
constexpr std::size_t kCoff = 0x44;
// The PE signature takes the four bytes at 0x40 and the COFF header the 20 after it, which puts
// the optional header at 0x58.
constexpr std::size_t kOptional = kCoff + 20;
constexpr std::size_t kDirectories = kOptional + 112;
// 240 is 112 bytes of fixed PE32+ fields and 16 directories of 8 bytes, so the section table
// starts at 0x148.
constexpr std::size_t kSectionTable = kOptional + 240;
constexpr std::size_t kSectionSize = 40;

TEST(PeImage, ReadsTheSectionsRelocationsAndExceptionsOfAProgram) {
  const PeFixture fixture = samplePeFixture(6, 3);
  const std::string file = buildPe(fixture);
  const std::optional<PeImage> image = readPeImage(bytesOf(file));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->imageBase, fixture.imageBase);
  ASSERT_EQ(image->sections.size(), 4u);  // .text, .rdata, .pdata, .reloc
  EXPECT_TRUE(image->sections[0].executable);
  EXPECT_FALSE(image->sections[1].executable);
  EXPECT_EQ(image->absoluteSlots.size(), fixture.pointerTargets.size());
  EXPECT_EQ(image->exceptionCount, fixture.functions.size());
  const PeSection& text = image->sections[0];
  EXPECT_EQ(image->offsetOf(text.virtualAddress + 5), text.rawOffset + 5);
  EXPECT_EQ(image->rvaOf(text.rawOffset + 5), text.virtualAddress + 5);
  // Two bytes before the end of the section's file bytes, a range of four sticks out by two and
  // has no offset, although its first byte has one.
  EXPECT_FALSE(image->offsetOf(text.virtualAddress + text.rawSize - 2, 4));
  EXPECT_FALSE(image->rvaOf(0));  // the headers belong to no section
}

TEST(PeImage, FindsExactlyTheReferencesTheProgramHolds) {
  const PeFixture fixture = samplePeFixture(12, 5);
  // Makes sure that the sample has all three kinds of content; without them the counts below would
  // pass without testing their tables.
  ASSERT_FALSE(fixture.catchingFunctions.empty() || fixture.exportedFunctions.empty() || fixture.importedNames.empty());
  const std::string file = buildPe(fixture);
  const std::optional<PeImage> image = readPeImage(bytesOf(file));
  ASSERT_TRUE(image);
  for (std::uint32_t rules : {kX86CodeAndTableRulesVersion, kX86DataAddressRulesVersion}) {
    const std::vector<Reference> references = findReferences(*image, bytesOf(file), rules);
    EXPECT_EQ(references.size(), expectedReferenceCount(fixture, rules)) << "rules " << rules;
    std::size_t counts[3] = {};
    for (std::size_t i = 0; i < references.size(); ++i) {
      ++counts[static_cast<int>(references[i].kind())];
      if (i > 0) {
        // The references come sorted by offset and never overlap: each starts at or after the end
        // of the one before.
        EXPECT_GE(references[i].offset(), references[i - 1].offset() + references[i - 1].width());
      }
      EXPECT_TRUE(referenceTarget(*image, bytesOf(file), references[i]));
    }
    EXPECT_EQ(counts[static_cast<int>(ReferenceKind::kAbsolute)], fixture.pointerTargets.size()) << "rules " << rules;
    // Under the code and table rules the two expected counts cancel out and leave three addresses
    // per function, those of its exception entry: begin, end and unwind data. What the other rules
    // find beyond that must be of this kind too.
    EXPECT_EQ(counts[static_cast<int>(ReferenceKind::kAddress)],
              expectedReferenceCount(fixture, rules) - expectedReferenceCount(fixture, kX86CodeAndTableRulesVersion) +
                  3 * fixture.functions.size())
        << "rules " << rules;
  }
}

// The scan looks at the code in blocks of 64 bytes: every instruction must
// be found wherever it falls, its operand or ModRM byte in the next block.
TEST(PeImage, FindsEveryReferenceAtEveryPlaceInTheCode) {
  for (std::uint32_t shift = 0; shift < 70; ++shift) {
    PeFixture fixture = samplePeFixture(12, 3);
    const testing::FixtureOp nop{testing::FixtureOp::kFiller, 0};
    // The filler goes in front of the first function and pushes the code after it along. Seventy
    // shifts are more than the 64 bytes of a block.
    fixture.functions[0].insert(fixture.functions[0].begin(), shift, nop);
    const std::string file = buildPe(fixture);
    const std::optional<PeImage> image = readPeImage(bytesOf(file));
    ASSERT_TRUE(image);
    EXPECT_EQ(findReferences(*image, bytesOf(file), kX86DataAddressRulesVersion).size(),
              expectedReferenceCount(fixture, kX86DataAddressRulesVersion))
        << "shifted by " << shift;
  }
}

TEST(PeImage, ACallWhoseTargetIsNotCodeIsNoReference) {
  PeFixture fixture = samplePeFixture(2, 9);
  fixture.functions[0] = {{testing::FixtureOp::kCall, 1}};
  std::string file = buildPe(fixture);
  const std::optional<PeImage> image = readPeImage(bytesOf(file));
  ASSERT_TRUE(image);
  const std::size_t before = findReferences(*image, bytesOf(file), kX86DataAddressRulesVersion).size();
  // Point the call's operand at the read-only data instead.
  const std::uint32_t operand = image->sections[0].rawOffset + 1;
  const std::uint32_t rdata = image->sections[1].virtualAddress;
  // A call's operand counts from the end of its five bytes. With .text at 0x1000 and .rdata at
  // 0x2000, for example, it would be 0x2000 - 0x1005 = 0xffb. The image read earlier still fits,
  // since no header has changed.
  setU32(file, operand, rdata - (image->sections[0].virtualAddress + 5));
  EXPECT_EQ(findReferences(*image, bytesOf(file), kX86DataAddressRulesVersion).size(), before - 1);
}

// Each row breaks one structure of a good program; none may be read.
struct Damage {
  const char* name;
  std::function<void(std::string&)> apply;
};

TEST(PeImage, MalformedStructuresAreNotAProgram) {
  const std::string good = buildPe(samplePeFixture(4, 2));
  // The undamaged file must be readable, or the refusals below would prove nothing.
  ASSERT_TRUE(readPeImage(bytesOf(good)));
  const std::uint32_t relocRva = u32At(good, kDirectories + 8 * 5);
  // The fourth section header is that of .reloc, and its field at 20 holds the file offset of the
  // section's bytes.
  const std::uint32_t relocOffset = u32At(good, kSectionTable + 3 * kSectionSize + 20);
  // In a section header, 12 is the address in memory and 20 the offset in the file. Directory 5
  // holds the relocations and directory 3 the exceptions, whose entries of 12 bytes cannot fill
  // 13. A relocation block starts with its page and, at 4, its size; entries of two bytes follow
  // from 8. Byte 9 is thus the high half of the first entry, and 0x30 there sets type 3, which the
  // reader must refuse.
  const Damage rows[] = {
      {"no MZ", [](std::string& f) { f[0] = 'X'; }},
      {"PE header past the end", [](std::string& f) { setU32(f, 0x3c, static_cast<std::uint32_t>(f.size())); }},
      {"not PE", [](std::string& f) { f[0x40] = 'N'; }},
      {"another machine", [](std::string& f) { f[kCoff] = 0x4c; f[kCoff + 1] = 0x01; }},
      {"PE32, not PE32+", [](std::string& f) { f[kOptional] = 0x0b; f[kOptional + 1] = 0x01; }},
      {"no sections", [](std::string& f) { f[kCoff + 2] = 0; f[kCoff + 3] = 0; }},
      {"section table past the headers", [](std::string& f) { f[kCoff + 2] = 60; }},
      {"optional header too small", [](std::string& f) { f[kCoff + 16] = 100; }},
      {"too many directories", [](std::string& f) { setU32(f, kOptional + 108, 17); }},
      {"section bytes past the end",
       [](std::string& f) { setU32(f, kSectionTable + 20, static_cast<std::uint32_t>(f.size()) - 8); }},
      {"sections overlap in memory",
       [](std::string& f) { setU32(f, kSectionTable + kSectionSize + 12, u32At(f, kSectionTable + 12)); }},
      {"sections overlap in the file",
       [](std::string& f) { setU32(f, kSectionTable + kSectionSize + 20, u32At(f, kSectionTable + 20)); }},
      {"section beyond the image", [](std::string& f) { setU32(f, kOptional + 56, 0x2000); }},
      {"section bytes over the headers", [](std::string& f) { setU32(f, kSectionTable + 20, 0x200); }},
      {"relocations outside any section", [](std::string& f) { setU32(f, kDirectories + 8 * 5, 0x100); }},
      {"relocation block size zero", [relocOffset](std::string& f) { setU32(f, relocOffset + 4, 0); }},
      {"relocation block longer than the table", [relocOffset](std::string& f) { setU32(f, relocOffset + 4, 0x1000); }},
      {"relocation of an unknown type",
       [relocOffset](std::string& f) { f[relocOffset + 9] = static_cast<char>(0x30); }},
      {"relocation slot outside the file bytes", [relocOffset](std::string& f) { setU32(f, relocOffset, 0x7000); }},
      {"relocation directory past its section",
       [relocRva](std::string& f) { setU32(f, kDirectories + 8 * 5 + 4, 0x10000); (void)relocRva; }},
      {"exception directory not whole entries", [](std::string& f) { setU32(f, kDirectories + 8 * 3 + 4, 13); }},
  };
  for (const Damage& row : rows) {
    // A fresh copy for each row keeps the damage from piling up.
    std::string file = good;
    row.apply(file);
    EXPECT_FALSE(readPeImage(bytesOf(file))) << row.name;
  }
  // Cuts to nothing, to one byte less than the 64-byte DOS header, into the directories at 0x100,
  // and to half the file.
  for (std::size_t cut : {std::size_t{0}, std::size_t{63}, std::size_t{0x100}, good.size() / 2}) {
    EXPECT_FALSE(readPeImage(bytesOf(good.substr(0, cut)))) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace ulvenor::boot
