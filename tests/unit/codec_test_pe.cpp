/*
 * Turns a fixture description into the bytes of a PE32+ program and predicts how many references
 * that program holds. Layout comes before writing: code offsets and section sizes are computed
 * first, then addresses are assigned, and then code, read-only data, the exception table and
 * relocations are written into buffers already at their final size. The read-only section is one
 * chain of regions (pointer table, data items, unwind data, exports, imports), each starting where
 * the size function of the one before it ends, so a size function and its writer must agree byte
 * for byte. Sample fixtures and data bytes come from seeded generators, so equal arguments give
 * equal files.
 */
#include "tests/unit/codec_test_pe.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "codec/x86_references.h"

namespace ulvenor::boot::testing {
namespace {

constexpr std::uint32_t kFileAlignment = 0x200;
constexpr std::uint32_t kSectionAlignment = 0x1000;
// The section table starts at 0x40 + 4 + 20 + 240 = 328, so these 1024 bytes have room for 17
// headers of 40 bytes: the four fixed sections and up to 13 extra ones.
constexpr std::uint32_t kHeadersSize = 0x400;
constexpr std::uint32_t kPeOffset = 0x40;
// The fixed fields of a PE32+ optional header take 112 bytes and 16 data directories of 8 bytes
// take 128, together 240.
constexpr std::uint32_t kOptionalHeaderSize = 240;
constexpr std::uint32_t kCode = 0x60000020;
constexpr std::uint32_t kData = 0x40000040;

// Instructions that hold no opcode the reference rules look for.
const std::array<std::vector<unsigned char>, 6> kFillers = {{
    {0x90},                    // nop
    {0x31, 0xc0},              // xor eax, eax
    {0x48, 0x83, 0xc4, 0x28},  // add rsp, 40
    {0x48, 0x83, 0xec, 0x28},  // sub rsp, 40
    {0x48, 0x89, 0xc8},        // mov rax, rcx
    {0x55},                    // push rbp
}};

// A value already on the boundary stays as it is: with alignment 4, 8 gives 8, 9 gives 12 and 0
// gives 0.
std::uint32_t alignUp(std::uint32_t value, std::uint32_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// The put helpers write little-endian bytes over existing ones and never grow the string, so the
// buffer must already reach past the field.
void putU16(std::string& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<char>(value & 0xff);
  out[at + 1] = static_cast<char>(value >> 8);
}
void putU32(std::string& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}
void putU64(std::string& out, std::size_t at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Must match what writeCode stores for each kind. A call is one opcode byte plus a 4-byte
// displacement, a load three bytes plus a displacement. A wrong size would shift every later
// function and displacement.
std::uint32_t opSize(const FixtureOp& op) {
  switch (op.kind) {
    case FixtureOp::kFiller: return static_cast<std::uint32_t>(kFillers[op.index % kFillers.size()].size());
    case FixtureOp::kCall: return 5;
    case FixtureOp::kLoadData:
    case FixtureOp::kLoadPointer: return 7;
  }
  return 0;
}

struct Section {
  std::string name;
  std::uint32_t characteristics = kData;
  std::string bytes;
  std::uint32_t rva = 0;
  std::uint32_t rawOffset = 0;
};

// Builds one file and is then used up: build() appends to the section and function lists, so a
// second call on the same object would add to the first layout.
class Builder {
 public:
  explicit Builder(const PeFixture& fixture) : fixture_(fixture) {}

  std::string build() {
    layOutCode();
    // .text must stay at index 0, and .rdata, .pdata and .reloc must stay the last three in this
    // order, because the code finds them by position. Extra sections go in between and so move the
    // read-only data to higher addresses.
    sections_.push_back({".text", kCode, {}});
    for (std::uint32_t i = 0; i < fixture_.extraSections; ++i) {
      sections_.push_back({".data" + std::to_string(i), kData, seeded(0x300 + 0x40 * i, fixture_.seed + i)});
    }
    sections_.push_back({".rdata", kData, {}});
    sections_.push_back({".pdata", kData, {}});
    sections_.push_back({".reloc", kData, {}});
    // Sizes first (addresses do not change them), then addresses, then bytes.
    sections_[0].bytes.assign(codeSize_, '\xcc');
    // The zero fill matters beyond the size: the writers leave out string terminators, import
    // hints, closing table entries and unused fields, and rely on the zeros already there.
    rdata().bytes.assign(rdataSize(), '\0');
    pdata().bytes.assign(12 * fixture_.functions.size(), '\0');
    // The size found for address 0 still holds later because sections start on 4 KiB boundaries,
    // so the slots fall into pages in the same groups whatever the final address is.
    reloc().bytes = relocations(0);  // sized now, rewritten once addresses are known
    place();
    writeCode();
    writeReadOnlyData();
    writeExceptions();
    reloc().bytes = relocations(rdata().rva);
    return image();
  }

 private:
  Section& rdata() { return sections_[sections_.size() - 3]; }
  Section& pdata() { return sections_[sections_.size() - 2]; }
  Section& reloc() { return sections_.back(); }

  // A linear congruential generator whose top byte becomes the output. Bytes are made in order, so
  // a longer run with the same seed begins with the shorter one, and growing a data item keeps its
  // old content as a prefix.
  static std::string seeded(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
      state = state * 1664525u + 1013904223u;
      byte = static_cast<char>(state >> 24);
    }
    return bytes;
  }

  void layOutCode() {
    std::uint32_t at = 0;
    for (const auto& function : fixture_.functions) {
      functionStarts_.push_back(at);
      for (const FixtureOp& op : function) at += opSize(op);
      functionEnds_.push_back(at);
      // Adding 1 before rounding forces a gap: a function ending at 16 is followed by one at 32,
      // and one ending at 15 by one at 16. The gap keeps the 0xcc fill of the section.
      at = alignUp(at + 1, 16);  // at least one int3 between functions
    }
    // With no functions the section still gets 16 bytes of fill, so it is never empty.
    codeSize_ = std::max<std::uint32_t>(at, 16);
  }

  std::uint32_t pointerTableSize() const { return static_cast<std::uint32_t>(8 * fixture_.pointerTargets.size()); }
  // Items are packed without alignment. An index equal to the number of items gives the end of the
  // last one, which unwindStart uses: two pointers and items of 20 and 30 bytes give starts 16 and
  // 36, end 66 and unwind data at 68.
  std::uint32_t dataItemStart(std::size_t index) const {
    std::uint32_t at = pointerTableSize();
    for (std::size_t i = 0; i < index; ++i) at += fixture_.dataItems[i];
    return at;
  }
  std::uint32_t unwindStart() const { return alignUp(dataItemStart(fixture_.dataItems.size()), 4); }
  // Per catching function: its UNWIND_INFO (header, handler, FuncInfo's
  // address), the FuncInfo, the unwind map's entry and the table from
  // instructions to states.
  static constexpr std::uint32_t kCatchUnwind = 0, kCatchFuncInfo = 12, kCatchUnwindMap = 52, kCatchIpMap = 60;
  // The block is the map's offset 60 plus four 8-byte entries, 92 in all. As a multiple of 4 it
  // keeps each following block, and the exports after them, 4-byte aligned.
  static constexpr std::uint32_t kCatchBlockSize = 92, kCatchIpCount = 4;
  std::uint32_t catchStart(std::size_t index) const {
    // The 8 bytes skipped here hold the plain UNWIND_INFO that the other functions share.
    return unwindStart() + 8 + kCatchBlockSize * static_cast<std::uint32_t>(index);
  }
  std::uint32_t exportStart() const { return catchStart(fixture_.catchingFunctions.size()); }
  // Mirrors writeExports: a 40-byte directory, 4 bytes per function and per name, 2 per ordinal,
  // then the strings with terminators. For f1, f2 and f10 that is 40 + 24 + 8 + 10 + 12 = 94,
  // rounded up to 96.
  std::uint32_t exportSize() const {
    if (fixture_.exportedFunctions.empty()) return 0;
    const auto count = static_cast<std::uint32_t>(fixture_.exportedFunctions.size());
    std::uint32_t size = 40 + 8 * count + alignUp(2 * count, 4);
    for (std::uint32_t function : fixture_.exportedFunctions) size += static_cast<std::uint32_t>(exportName(function).size() + 1);
    return alignUp(size + static_cast<std::uint32_t>(sizeof kLibraryName), 8);
  }
  std::uint32_t importStart() const { return exportStart() + exportSize(); }
  // Mirrors writeImports: two 20-byte descriptors, two tables of 8-byte entries with one closing
  // entry each, then the names. Each name takes 2 hint bytes, its text and a terminator, rounded
  // up to even, so "ReadFile" takes 12.
  std::uint32_t importSize() const {
    if (fixture_.importedNames.empty()) return 0;
    std::uint32_t size = 40 + 16 * static_cast<std::uint32_t>(fixture_.importedNames.size() + 1);
    for (const std::string& name : fixture_.importedNames) size += alignUp(static_cast<std::uint32_t>(name.size()) + 3, 2);
    return alignUp(size + static_cast<std::uint32_t>(sizeof kLibraryName), 8);
  }
  std::uint32_t rdataSize() const { return importStart() + importSize(); }

  static constexpr char kLibraryName[] = "library.dll";
  std::string exportName(std::uint32_t function) const { return "f" + std::to_string(function); }
  std::uint32_t functionCount() const { return static_cast<std::uint32_t>(functionStarts_.size()); }
  // Indexes wrap around, so the function after the last one is the first. At least one function
  // must exist, or the remainder divides by zero.
  std::uint32_t functionRva(std::uint32_t index) const { return sections_[0].rva + functionStarts_[index % functionCount()]; }

  void place() {
    std::uint32_t rva = kSectionAlignment, raw = kHeadersSize;
    for (Section& section : sections_) {
      section.rva = rva;
      section.rawOffset = raw;
      // Counting an empty section as one byte gives it a page and a file unit of its own, so no
      // two sections share an address. A .text of 0x1234 bytes at address 0x1000 and file offset
      // 0x400 puts the next section at 0x3000 and 0x1800.
      const std::uint32_t size = std::max<std::uint32_t>(static_cast<std::uint32_t>(section.bytes.size()), 1);
      rva += alignUp(size, kSectionAlignment);
      raw += alignUp(size, kFileAlignment);
    }
    sizeOfImage_ = rva;
  }

  void writeCode() {
    std::string& code = sections_[0].bytes;
    const std::uint32_t base = sections_[0].rva;
    for (std::size_t f = 0; f < fixture_.functions.size(); ++f) {
      std::uint32_t at = functionStarts_[f];
      for (const FixtureOp& op : fixture_.functions[f]) {
        const std::uint32_t end = at + opSize(op);
        // x86-64 measures the displacement from the end of the instruction, and it fills the last
        // four bytes. A call at offset 0 to a function at 0x20 stores 0x20 - 5 = 0x1b. A target
        // further back wraps around as unsigned, which gives the right negative 32-bit value.
        auto relative = [&](std::uint32_t target) { putU32(code, end - 4, target - (base + end)); };
        switch (op.kind) {
          case FixtureOp::kFiller: {
            const auto& filler = kFillers[op.index % kFillers.size()];
            std::memcpy(&code[at], filler.data(), filler.size());
            break;
          }
          case FixtureOp::kCall:
            code[at] = '\xe8';
            relative(base + functionStarts_[op.index % functionStarts_.size()]);
            break;
          case FixtureOp::kLoadData:
            code.replace(at, 3, "\x48\x8d\x05");
            // The maximum avoids a remainder by zero when there are no data items; the load then
            // points just past the pointer table.
            relative(rdata().rva + dataItemStart(op.index % std::max<std::size_t>(fixture_.dataItems.size(), 1)));
            break;
          case FixtureOp::kLoadPointer:
            code.replace(at, 3, "\x48\x8b\x05");
            relative(rdata().rva + 8 * (op.index % std::max<std::size_t>(fixture_.pointerTargets.size(), 1)));
            break;
        }
        at = end;
      }
    }
  }

  void writeReadOnlyData() {
    std::string& data = rdata().bytes;
    for (std::size_t i = 0; i < fixture_.pointerTargets.size(); ++i) {
      const std::uint32_t function = fixture_.pointerTargets[i] % static_cast<std::uint32_t>(functionStarts_.size());
      // Slots hold full 64-bit addresses including the image base, unlike the image-relative
      // values elsewhere in the section, which is why these slots are the ones relocations()
      // lists.
      putU64(data, 8 * i, fixture_.imageBase + sections_[0].rva + functionStarts_[function]);
    }
    for (std::size_t i = 0; i < fixture_.dataItems.size(); ++i) {
      const std::string item = seeded(fixture_.dataItems[i], fixture_.seed * 31 + static_cast<std::uint32_t>(i));
      // Replaces exactly as many bytes as it inserts. A different length would resize the section
      // and shift all the regions after it.
      data.replace(dataItemStart(i), item.size(), item);
    }
    // The length is passed explicitly because the literal contains zero bytes, which would
    // otherwise end it after the first one.
    data.replace(unwindStart(), 4, "\x01\x00\x00\x00", 4);
    for (std::size_t i = 0; i < fixture_.catchingFunctions.size(); ++i) writeCatching(i);
    if (!fixture_.exportedFunctions.empty()) writeExports();
    if (!fixture_.importedNames.empty()) writeImports();
  }

  // Version 1 with a handler (flags 1), no codes; magic 0x19930522; one
  // unwind map entry (to state -1); four entries from instructions to states.
  void writeCatching(std::size_t index) {
    std::string& data = rdata().bytes;
    const std::uint32_t at = catchStart(index), rva = rdata().rva + at;
    const std::uint32_t function = fixture_.catchingFunctions[index] % functionCount();
    // The first byte holds the version in its low three bits and the flags above them: 1 | (1 <<
    // 3) = 9. With no unwind codes the handler's address follows at once at offset 4, and the
    // handler's own data at offset 8.
    data.replace(at + kCatchUnwind, 4, "\x09\x00\x00\x00", 4);
    putU32(data, at + kCatchUnwind + 4, functionRva(0));
    putU32(data, at + kCatchUnwind + 8, rva + kCatchFuncInfo);
    putU32(data, at + kCatchFuncInfo, 0x19930522);
    putU32(data, at + kCatchFuncInfo + 4, 1);
    putU32(data, at + kCatchFuncInfo + 8, rva + kCatchUnwindMap);
    // Offsets 12 and 16 of the FuncInfo, the count and address of the try blocks, are skipped and
    // stay zero, so it declares none.
    putU32(data, at + kCatchFuncInfo + 20, kCatchIpCount);
    putU32(data, at + kCatchFuncInfo + 24, rva + kCatchIpMap);
    putU32(data, at + kCatchUnwindMap, 0xffffffff);
    putU32(data, at + kCatchUnwindMap + 4, functionRva(function + 1));
    const std::uint32_t length = functionEnds_[function] - functionStarts_[function];
    for (std::uint32_t i = 0; i < kCatchIpCount; ++i) {
      // Spreads the addresses evenly from the function's start: a length of 40 gives offsets 0,
      // 10, 20 and 30. The last is below the end for any function that is not empty.
      putU32(data, at + kCatchIpMap + 8 * i, functionRva(function) + length * i / kCatchIpCount);
      putU32(data, at + kCatchIpMap + 8 * i + 4, i);
    }
  }

  // The directory, the function, name and ordinal tables, the names and
  // the library's name.
  void writeExports() {
    std::string& data = rdata().bytes;
    const std::uint32_t at = exportStart(), rva = rdata().rva + at;
    const auto count = static_cast<std::uint32_t>(fixture_.exportedFunctions.size());
    const std::uint32_t functions = at + 40, names = functions + 4 * count, ordinals = names + 4 * count;
    // Runs through the strings in the order they are written. It moves one byte past each name,
    // which leaves a zero as the terminator.
    std::uint32_t text = ordinals + alignUp(2 * count, 4);
    putU32(data, at + 16, 1);  // ordinal base
    putU32(data, at + 20, count);
    putU32(data, at + 24, count);
    putU32(data, at + 28, rdata().rva + functions);
    putU32(data, at + 32, rdata().rva + names);
    putU32(data, at + 36, rdata().rva + ordinals);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t function = fixture_.exportedFunctions[i];
      putU32(data, functions + 4 * i, functionRva(function));
      putU32(data, names + 4 * i, rdata().rva + text);
      // Entries of this table are indexes into the function table and do not include the ordinal
      // base of 1.
      putU16(data, ordinals + 2 * i, static_cast<std::uint16_t>(i));
      const std::string name = exportName(function);
      data.replace(text, name.size(), name);
      text += static_cast<std::uint32_t>(name.size() + 1);
    }
    putU32(data, at + 12, rdata().rva + text);
    data.replace(text, sizeof kLibraryName - 1, kLibraryName);
    (void)rva;
  }

  // One descriptor and the zero one, the lookup and address tables (each
  // ending in a zero entry), the hints and names, the library's name.
  void writeImports() {
    std::string& data = rdata().bytes;
    const std::uint32_t at = importStart();
    const auto count = static_cast<std::uint32_t>(fixture_.importedNames.size());
    const std::uint32_t lookup = at + 40, addresses = lookup + 8 * (count + 1);
    std::uint32_t text = addresses + 8 * (count + 1);
    putU32(data, at, rdata().rva + lookup);
    putU32(data, at + 16, rdata().rva + addresses);
    for (std::uint32_t i = 0; i < count; ++i) {
      // Both tables get the same value, as is usual in a file that has not been loaded. The top
      // bit of the entry is clear, which marks an import by name rather than by ordinal.
      putU64(data, lookup + 8 * i, rdata().rva + text);
      putU64(data, addresses + 8 * i, rdata().rva + text);
      const std::string& name = fixture_.importedNames[i];
      // The two bytes before the name are its hint and stay zero.
      data.replace(text + 2, name.size(), name);
      text += alignUp(static_cast<std::uint32_t>(name.size()) + 3, 2);
    }
    putU32(data, at + 12, rdata().rva + text);
    data.replace(text, sizeof kLibraryName - 1, kLibraryName);
  }

  // Each entry is 12 bytes: start, end and UNWIND_INFO address. The starts rise with the index,
  // which gives the address order the table format requires. The end leaves out the int3 gap.
  void writeExceptions() {
    std::string& table = pdata().bytes;
    for (std::size_t f = 0; f < fixture_.functions.size(); ++f) {
      putU32(table, 12 * f, sections_[0].rva + functionStarts_[f]);
      putU32(table, 12 * f + 4, sections_[0].rva + functionEnds_[f]);
      putU32(table, 12 * f + 8, rdata().rva + unwindStart());
    }
    // A function listed twice keeps the last of its UNWIND_INFOs.
    for (std::size_t i = 0; i < fixture_.catchingFunctions.size(); ++i) {
      const std::uint32_t function = fixture_.catchingFunctions[i] % functionCount();
      putU32(table, 12 * function + 8, rdata().rva + catchStart(i) + kCatchUnwind);
    }
  }

  // Blocks of DIR64 entries, one block per 4 KiB page of pointer slots.
  std::string relocations(std::uint32_t rdataRva) const {
    std::map<std::uint32_t, std::vector<std::uint16_t>> pages;
    for (std::size_t i = 0; i < fixture_.pointerTargets.size(); ++i) {
      const std::uint32_t slot = rdataRva + static_cast<std::uint32_t>(8 * i);
      // The top four bits hold the type, 10 for DIR64, and the low twelve the offset in the page:
      // slot 0x3008 goes to page 0x3000 as 0xa008.
      pages[slot & ~0xfffu].push_back(static_cast<std::uint16_t>(0xa000 | (slot & 0xfff)));
    }
    std::string out;
    for (auto& [page, entries] : pages) {
      if (entries.size() % 2 != 0) entries.push_back(0);  // padding keeps blocks 4-byte aligned
      const std::size_t at = out.size();
      out.resize(at + 8 + 2 * entries.size());
      putU32(out, at, page);
      // The block size includes the 8-byte header and the padding entry: three pointers make four
      // entries and a size of 16.
      putU32(out, at + 4, static_cast<std::uint32_t>(8 + 2 * entries.size()));
      for (std::size_t e = 0; e < entries.size(); ++e) putU16(out, at + 8 + 2 * e, entries[e]);
    }
    return out;
  }

  std::string image() {
    const Section& last = sections_.back();
    std::string file(last.rawOffset + alignUp(static_cast<std::uint32_t>(last.bytes.size()), kFileAlignment), '\0');
    file[0] = 'M';
    file[1] = 'Z';
    putU32(file, 0x3c, kPeOffset);
    file.replace(kPeOffset, 4, "PE\0\0", 4);
    const std::size_t coff = kPeOffset + 4;
    putU16(file, coff, 0x8664);
    putU16(file, coff + 2, static_cast<std::uint16_t>(sections_.size()));
    putU16(file, coff + 16, kOptionalHeaderSize);
    putU16(file, coff + 18, 0x22);
    const std::size_t optional = coff + 20;
    putU16(file, optional, 0x20b);
    // Execution starts at the beginning of .text, which is the first function.
    putU32(file, optional + 16, sections_[0].rva);
    putU64(file, optional + 24, fixture_.imageBase);
    putU32(file, optional + 32, kSectionAlignment);
    putU32(file, optional + 36, kFileAlignment);
    putU32(file, optional + 56, sizeOfImage_);
    putU32(file, optional + 60, kHeadersSize);
    putU16(file, optional + 68, 2);  // GUI
    putU32(file, optional + 108, 16);
    const std::size_t directories = optional + 112;
    if (!fixture_.exportedFunctions.empty()) {
      putU32(file, directories, rdata().rva + exportStart());
      putU32(file, directories + 4, exportSize());
    }
    if (!fixture_.importedNames.empty()) {
      putU32(file, directories + 8, rdata().rva + importStart());
      // The size covers just the two descriptors, the second one zero, and not the tables and
      // names behind them.
      putU32(file, directories + 8 + 4, 40);
    }
    putU32(file, directories + 8 * 3, pdata().rva);
    putU32(file, directories + 8 * 3 + 4, static_cast<std::uint32_t>(pdata().bytes.size()));
    putU32(file, directories + 8 * 5, reloc().rva);
    putU32(file, directories + 8 * 5 + 4, static_cast<std::uint32_t>(reloc().bytes.size()));
    std::size_t header = optional + kOptionalHeaderSize;
    for (const Section& section : sections_) {
      file.replace(header, std::min<std::size_t>(section.name.size(), 8), section.name.substr(0, 8));
      // The virtual size is the exact byte count, while the raw size below is rounded up to the
      // file alignment; the bytes in between stay zero.
      putU32(file, header + 8, static_cast<std::uint32_t>(section.bytes.size()));
      putU32(file, header + 12, section.rva);
      putU32(file, header + 16, alignUp(static_cast<std::uint32_t>(section.bytes.size()), kFileAlignment));
      putU32(file, header + 20, section.rawOffset);
      putU32(file, header + 36, section.characteristics);
      file.replace(section.rawOffset, section.bytes.size(), section.bytes);
      header += 40;
    }
    return file;
  }

  // Held by reference, so the fixture must outlive the builder.
  const PeFixture& fixture_;
  std::vector<Section> sections_;
  // Offsets from the start of .text, not image addresses; users add the section's address, which
  // is known only after place().
  std::vector<std::uint32_t> functionStarts_, functionEnds_;
  std::uint32_t codeSize_ = 0;
  std::uint32_t sizeOfImage_ = 0;
};

}  // namespace

PeFixture samplePeFixture(std::uint32_t functionCount, std::uint32_t seed) {
  PeFixture fixture;
  fixture.seed = seed;
  std::uint32_t state = seed * 2246822519u + 7;
  // Returns 0 to bound - 1 and needs a bound above zero, so functionCount must be at least 1. The
  // low eight bits are dropped because the low bits of such a generator repeat after few steps.
  // The order of the calls decides the result, so a draw added early changes everything drawn
  // after it.
  auto next = [&](std::uint32_t bound) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % bound;
  };
  for (std::uint32_t i = 0; i < 12; ++i) fixture.dataItems.push_back(16 + next(200));
  for (std::uint32_t i = 0; i < 24; ++i) fixture.pointerTargets.push_back(next(functionCount));
  for (std::uint32_t f = 0; f < functionCount; ++f) {
    std::vector<FixtureOp> ops;
    const std::uint32_t count = 20 + next(40);
    for (std::uint32_t i = 0; i < count; ++i) {
      // Out of ten values two give a call, one a data load, one a pointer load and six a filler.
      // The bounds 12 and 24 below match the numbers of data items and pointer slots drawn above.
      const std::uint32_t pick = next(10);
      if (pick < 2) {
        ops.push_back({FixtureOp::kCall, next(functionCount)});
      } else if (pick == 2) {
        ops.push_back({FixtureOp::kLoadData, next(12)});
      } else if (pick == 3) {
        ops.push_back({FixtureOp::kLoadPointer, next(24)});
      } else {
        ops.push_back({FixtureOp::kFiller, next(6)});
      }
    }
    fixture.functions.push_back(std::move(ops));
  }
  // Picks functions 2, 7, 12 and so on, so fewer than three functions give none, and no function
  // is picked twice.
  for (std::uint32_t f = 2; f < functionCount; f += 5) fixture.catchingFunctions.push_back(f);
  for (std::uint32_t i = 0; i < 6; ++i) fixture.exportedFunctions.push_back(next(functionCount));
  fixture.importedNames = {"CreateFileW", "ReadFile", "CloseHandle"};
  return fixture;
}

// The builder lives just for this expression, so its reference to the fixture stays valid
// throughout.
std::string buildPe(const PeFixture& fixture) { return Builder(fixture).build(); }

std::size_t expectedReferenceCount(const PeFixture& fixture, std::uint32_t rules) {
  // Three per function stands for the start, end and UNWIND_INFO addresses of its exception entry.
  std::size_t count = fixture.pointerTargets.size() + 3 * fixture.functions.size();
  for (const auto& function : fixture.functions) {
    count += static_cast<std::size_t>(
        std::count_if(function.begin(), function.end(), [](const FixtureOp& op) { return op.kind != FixtureOp::kFiller; }));
  }
  if (rules == kX86CodeAndTableRulesVersion) return count;
  // For a sample of 10 functions, two of them catching, this part adds 18, the six exports add 4 +
  // 12 = 16 and the three imports 3 + 6 = 9, 43 more than under the earlier rules.
  count += 9 * fixture.catchingFunctions.size();
  if (!fixture.exportedFunctions.empty()) count += 4 + 2 * fixture.exportedFunctions.size();
  if (!fixture.importedNames.empty()) count += 3 + 2 * fixture.importedNames.size();
  return count;
}

}  // namespace ulvenor::boot::testing
