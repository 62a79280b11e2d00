/*
 * Checks which fields of a PE program findDataAddresses recognizes as addresses inside data
 * structures. One generated program is the baseline; each table row edits a fresh copy of it in
 * place, and the test compares the new number of fields with the old. Rows either damage a
 * structure, which must cost only the fields that depend on it, or write a new one into a spare
 * data item and point the program at it. The edits keep the file's length, so offsets computed
 * once from the baseline serve for every row.
 */
#include <gtest/gtest.h>

#include <functional>

#include "codec/data_addresses.h"
#include "codec/little_endian.h"
#include "codec/pe_image.h"
#include "tests/unit/codec_test_pe.h"

namespace ulvenor::boot {
namespace {

using testing::buildPe;
using testing::PeFixture;
using testing::samplePeFixture;

// Only a view: the string must outlive the span and must not be resized while it is in use.
std::span<const unsigned char> bytesOf(const std::string& file) {
  return {reinterpret_cast<const unsigned char*>(file.data()), file.size()};
}

void setU32(std::string& file, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) file[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}
void setU64(std::string& file, std::size_t at, std::uint64_t value) {
  setU32(file, at, static_cast<std::uint32_t>(value));
  setU32(file, at + 4, static_cast<std::uint32_t>(value >> 32));
}
void clear(std::string& file, std::size_t at, std::size_t count) { file.replace(at, count, count, '\0'); }

// The file header follows the four-byte signature and takes 20 bytes; in a 64-bit image the
// directories start 112 bytes into the optional header. Each directory entry is 8 bytes, address
// first, so entry 10 starts at kDirectories + 80.
constexpr std::size_t kDirectories = 0x44 + 20 + 112;  // in the fixture's headers

// Where the structures of the fixture's program lie: file offsets, and the
// addresses of the first catching function.
struct Places {
  PeImage image;
  std::uint32_t unwind = 0, funcInfo = 0;  // of the first catching function
  std::uint32_t begin = 0, end = 0;
  std::uint32_t exports = 0, lookup = 0;
  std::uint32_t spare = 0, spareRva = 0;  // the first data item, free for more structures

  // Dereferences without a check, so the address must lie in a part of the image that the file
  // backs.
  std::uint32_t offsetOf(std::uint32_t rva) const { return *image.offsetOf(rva); }
};

// A program with a first data item of 1 KiB that rows may overwrite.
PeFixture spaciousFixture() {
  PeFixture fixture = samplePeFixture(30, 4);
  fixture.dataItems[0] = 1024;
  return fixture;
}

Places placesOf(const PeFixture& fixture, const std::string& file) {
  Places places;
  places.image = *readPeImage(bytesOf(file));
  const PeImage& image = places.image;
  const auto u32 = [&](std::uint32_t at) { return readU32(bytesOf(file), at); };
  // An exception table entry is 12 bytes: begin, end and address of the unwind data. In this
  // fixture the handler's address lies 4 bytes into that data and the FuncInfo address 8 bytes in.
  const std::uint32_t entry = image.exceptionOffset + 12 * fixture.catchingFunctions.at(0);
  places.begin = u32(entry);
  places.end = u32(entry + 4);
  places.unwind = places.offsetOf(u32(entry + 8));
  places.funcInfo = places.offsetOf(u32(places.unwind + 8));
  places.exports = places.offsetOf(image.directory(PeDirectoryIndex::kExport).rva);
  places.lookup = places.offsetOf(u32(places.offsetOf(image.directory(PeDirectoryIndex::kImport).rva)));
  const PeSection& rdata = image.sections.at(1);
  // The section starts with the 8-byte pointers, so the first data item begins right after them.
  places.spareRva = rdata.virtualAddress + static_cast<std::uint32_t>(8 * fixture.pointerTargets.size());
  places.spare = places.offsetOf(places.spareRva);
  return places;
}

// Each row changes one structure the rules read and says how many address
// fields that adds or takes away: what a structure that is not what it
// claims, or reaches outside its section, must cost is its own fields.
TEST(DataAddresses, EachStructureIsTakenOnlyWhenItHolds) {
  const PeFixture fixture = spaciousFixture();
  const std::string good = buildPe(fixture);
  const Places places = placesOf(fixture, good);
  const std::size_t base = findDataAddresses(places.image, bytesOf(good)).count();
  // The counts behind the changes below: a catching function contributes 9 fields, an exported
  // function 2 and a name import 2.
  ASSERT_EQ(base, 9 * fixture.catchingFunctions.size() + 4 + 2 * fixture.exportedFunctions.size() + 3 +
                      2 * fixture.importedNames.size());
  const std::uint64_t imageBase = places.image.imageBase;
  struct Row {
    const char* name;
    std::function<void(std::string&, const Places&)> alter;
    int change;
  };
  const Row rows[] = {
      {"as built", [](std::string&, const Places&) {}, 0},
      {"a FuncInfo of another magic", [](std::string& f, const Places& p) { setU32(f, p.funcInfo, 0x19930519); }, -8},
      {"a table from instructions to states longer than its section",
       [](std::string& f, const Places& p) { setU32(f, p.funcInfo + 20, 0x10000000); }, -4},
      {"an unwind map outside the image",
       [](std::string& f, const Places& p) { setU32(f, p.funcInfo + 8, p.image.sizeOfImage - 4); }, -2},
      {"an UNWIND_INFO of an unknown version", [](std::string& f, const Places& p) { f[p.unwind] = 0x0b; }, -9},
      {"a chained UNWIND_INFO: begin, end and unwind data of the entry it continues",
       [](std::string& f, const Places& p) {
         // The low three bits hold version 1 and the flag above them marks a chained entry. The
         // function's 9 fields go and the chained entry's begin, end and unwind address come in: 3
         // - 9 = -6.
         f[p.unwind] = 0x21;
         setU32(f, p.unwind + 4, p.begin);
         setU32(f, p.unwind + 8, p.end);
         setU32(f, p.unwind + 12, p.image.sections.at(1).virtualAddress);
       },
       -6},
      {"a scope table whose scopes lie inside the function: begin, end, target (the filter is a constant)",
       [](std::string& f, const Places& p) {
         // One scope, with begin, end, filter and target. The handler's address stays, the 8
         // fields reached through FuncInfo go and three scope addresses arrive: 3 - 8 = -5. In the
         // next row the scope ends beyond the function, so nothing is gained and the change is -8.
         setU32(f, p.unwind + 8, 1);
         setU32(f, p.unwind + 12, p.begin + 1);
         setU32(f, p.unwind + 16, p.begin + 4);
         setU32(f, p.unwind + 20, 1);
         setU32(f, p.unwind + 24, p.begin + 5);
       },
       -5},
      {"a scope table reaching past the function",
       [](std::string& f, const Places& p) {
         setU32(f, p.unwind + 8, 1);
         setU32(f, p.unwind + 12, p.begin + 1);
         setU32(f, p.unwind + 16, p.end + 1);
       },
       -8},
      {"an import by ordinal",
       [](std::string& f, const Places& p) { setU64(f, p.lookup, (std::uint64_t{1} << 63) | 7); }, -1},
      {"exports counting more functions than their section holds",
       [](std::string& f, const Places& p) { setU32(f, p.exports + 20, 0x7fffffff); }, -6},
      {"a guard table of three functions, five bytes each, in the load configuration",
       [imageBase](std::string& f, const Places& p) {
         // Only the directory's address is changed. Clearing the item first keeps leftover bytes
         // from being read as further fields of the load configuration.
         setU32(f, kDirectories + 8 * 10, p.spareRva);
         clear(f, p.spare, 0x140);
         setU32(f, p.spare, 0x140);
         setU64(f, p.spare + 0x80, imageBase + p.spareRva + 0x140);
         setU64(f, p.spare + 0x88, 3);
         // The top four bits give the extra bytes per table entry: 1 here, so entries lie 4 + 1 =
         // 5 bytes apart.
         setU32(f, p.spare + 0x90, 0x10000000);
         for (std::uint32_t i = 0; i < 3; ++i) setU32(f, p.spare + 0x140 + 5 * i, p.begin + i);
       },
       3},
      {"volatile metadata: its two tables' addresses, two accesses and two ranges",
       [imageBase](std::string& f, const Places& p) {
         setU32(f, kDirectories + 8 * 10, p.spareRva);
         clear(f, p.spare, 0x180);
         setU32(f, p.spare, 0x140);
         setU64(f, p.spare + 0x100, imageBase + p.spareRva + 0x140);
         // The table sizes are in bytes: 8 means two 4-byte accesses, 16 means two ranges of
         // address and length. Lengths are not addresses, so the total is 2 + 2 + 2 = 6.
         setU32(f, p.spare + 0x140, 24);
         setU32(f, p.spare + 0x148, p.spareRva + 0x160);
         setU32(f, p.spare + 0x14c, 8);
         setU32(f, p.spare + 0x150, p.spareRva + 0x168);
         setU32(f, p.spare + 0x154, 16);
         for (std::uint32_t i = 0; i < 2; ++i) {
           setU32(f, p.spare + 0x160 + 4 * i, p.begin + i);
           setU32(f, p.spare + 0x168 + 8 * i, p.begin + 8 * i);
           setU32(f, p.spare + 0x16c + 8 * i, 4);
         }
       },
       6},
      {"a delay-load descriptor: name, module handle, address and name tables, and its name table's entry",
       [](std::string& f, const Places& p) {
         setU32(f, kDirectories + 8 * 13, p.spareRva);
         clear(f, p.spare, 0x150);
         setU32(f, p.spare, 1);
         // Four address fields in a row, the last being the name table at 0x120. Its single entry,
         // written next, makes the fifth.
         for (std::uint32_t i = 1; i <= 4; ++i) setU32(f, p.spare + 4 * i, p.spareRva + 0x100 + 8 * i);
         setU64(f, p.spare + 0x120, p.spareRva + 0x140);
       },
       5},
      {"run-time type information behind a relocated pointer: locator, hierarchy, base array, base class",
       [imageBase](std::string& f, const Places& p) {
         // The structures lie back to back at offsets 0, 24, 40 and 44 of the spare item. Their
         // address fields are three in the locator, one in the hierarchy, one in the array and two
         // in the base class: 7.
         const std::uint32_t locator = p.spareRva, hierarchy = locator + 24, array = hierarchy + 16;
         const std::uint32_t baseClass = array + 4, type = baseClass + 28;
         setU64(f, p.offsetOf(p.image.absoluteSlots.at(0)), imageBase + locator);
         setU32(f, p.spare, 1);
         setU32(f, p.spare + 12, type);
         setU32(f, p.spare + 16, hierarchy);
         setU32(f, p.spare + 20, locator);
         setU32(f, p.spare + 24, 0);
         setU32(f, p.spare + 24 + 8, 1);
         setU32(f, p.spare + 24 + 12, array);
         setU32(f, p.spare + 40, baseClass);
         setU32(f, p.spare + 44, type);
         setU32(f, p.spare + 44 + 20, 0x40);
         setU32(f, p.spare + 44 + 24, hierarchy);
       },
       7},
      {"a locator that does not hold its own address",
       [imageBase](std::string& f, const Places& p) {
         setU64(f, p.offsetOf(p.image.absoluteSlots.at(0)), imageBase + p.spareRva);
         setU32(f, p.spare, 1);
         setU32(f, p.spare + 12, p.spareRva + 24);
         // The locator must name its own address here; being off by 4 disqualifies it, so its
         // other fields do not count either.
         setU32(f, p.spare + 20, p.spareRva + 4);
       },
       0},
  };
  for (const Row& row : rows) {
    std::string file = good;
    row.alter(file, places);
    // Read again for each row, because some rows change the directories that the baseline's image
    // recorded.
    const std::optional<PeImage> image = readPeImage(bytesOf(file));
    ASSERT_TRUE(image) << row.name;
    const std::size_t count = findDataAddresses(*image, bytesOf(file)).count();
    // Both counts are made signed first, since an unsigned difference would wrap for rows that
    // lose fields.
    EXPECT_EQ(static_cast<std::ptrdiff_t>(count) - static_cast<std::ptrdiff_t>(base), row.change) << row.name;
  }
}

}  // namespace
}  // namespace ulvenor::boot
