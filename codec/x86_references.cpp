#include "codec/x86_references.h"

#include <algorithm>
#include <array>
#include <bit>

#include "codec/little_endian.h"

namespace ulvenor::boot {
namespace {

constexpr std::uint32_t kExceptionEntrySize = 12;

// Opcodes whose ModRM byte may name a RIP-relative operand as the last part
// of the instruction: moves, loads, arithmetic and compares with a register,
// lea, movsxd, xchg, test, and FF /2 /4 /6 (indirect call, jmp, push).
constexpr std::array<unsigned char, 17> kOneByteOpcodes = {0x03, 0x0b, 0x13, 0x1b, 0x23, 0x2b, 0x33, 0x3b, 0x39,
                                                           0x63, 0x85, 0x87, 0x89, 0x8b, 0x8d, 0x01, 0xff};
// The same after 0F: SSE moves and arithmetic, movzx and movsx.
constexpr std::array<unsigned char, 20> kTwoByteOpcodes = {0x10, 0x11, 0x28, 0x29, 0x2e, 0x2f, 0x51, 0x54, 0x57, 0x58,
                                                           0x59, 0x5c, 0x5e, 0x6e, 0x6f, 0x7e, 0x7f, 0xb6, 0xb7, 0xbe};

// Membership tables, since the scan asks at every byte of the code.
template <std::size_t N>
constexpr std::array<bool, 256> tableOf(const std::array<unsigned char, N>& opcodes) {
  std::array<bool, 256> table{};
  for (unsigned char opcode : opcodes) table[opcode] = true;
  return table;
}
constexpr std::array<bool, 256> kOneByteTable = tableOf(kOneByteOpcodes);
constexpr std::array<bool, 256> kTwoByteTable = tableOf(kTwoByteOpcodes);

// The bytes an instruction candidateAt accepts can start with, and those of
// them that need no ModRM byte after them (E8, E9, 0F 8x).
constexpr std::array<bool, 256> startTable() {
  std::array<bool, 256> table = kOneByteTable;
  for (unsigned char first : {0xe8, 0xe9, 0x0f, 0x66, 0xf2, 0xf3}) table[first] = true;
  for (unsigned rex = 0x40; rex <= 0x4f; ++rex) table[rex] = true;
  return table;
}
constexpr std::array<bool, 256> kStartTable = startTable();
constexpr std::array<bool, 256> kBranchTable = tableOf(std::array<unsigned char, 3>{0xe8, 0xe9, 0x0f});

struct Candidate {
  std::uint32_t operand = 0;  // file offset of the rel32
  bool branch = false;        // a jump or call: its target must be code
};

// The rel32 operand an instruction starting at `at` would have, by opcode
// alone; `end` bounds the section's bytes.
std::optional<Candidate> candidateAt(std::span<const unsigned char> file, std::uint32_t at, std::uint32_t end) {
  auto fits = [&](std::uint32_t operand) { return operand <= end && end - operand >= 4; };
  const unsigned char first = file[at];
  if (first == 0xe8 || first == 0xe9) {
    if (fits(at + 1)) return Candidate{at + 1, true};
    return std::nullopt;
  }
  if (first == 0x0f && at + 1 < end && (file[at + 1] & 0xf0) == 0x80) {
    if (fits(at + 2)) return Candidate{at + 2, true};
    return std::nullopt;
  }
  std::uint32_t p = at;
  if (file[p] == 0x66 || file[p] == 0xf2 || file[p] == 0xf3) ++p;
  if (p < end && (file[p] & 0xf0) == 0x40) ++p;  // REX
  if (p + 1 >= end) return std::nullopt;
  if (file[p] == 0x0f) {
    if (!kTwoByteTable[file[p + 1]]) return std::nullopt;
    p += 2;
  } else {
    if (!kOneByteTable[file[p]]) return std::nullopt;
    p += 1;
  }
  if (p >= end || (file[p] & 0xc7) != 0x05) return std::nullopt;  // mod 00, r/m 101: [rip + disp32]
  if (!fits(p + 1)) return std::nullopt;
  return Candidate{p + 1, false};
}

bool targetFits(const PeImage& image, std::uint32_t target, bool branch) {
  const PeSection* section = image.sectionAt(target);
  return section != nullptr && (!branch || section->executable);
}

// Bit i set when file[from + i] may start an instruction candidateAt accepts,
// for the 64 bytes from `from` (those before `end`): it starts like one, and
// is a branch or has a RIP-relative ModRM byte 1 to 4 bytes after it, where
// the ModRM of every accepted form lies. Branch-free, since most bytes of
// code fail and a test per byte mispredicts often.
std::uint64_t possibleStarts(std::span<const unsigned char> file, std::uint32_t from, std::uint32_t end) {
  const std::uint32_t count = std::min<std::uint32_t>(64, end - from);
  std::uint64_t starts = 0, branches = 0, ripModRm = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const unsigned char byte = file[from + i];
    starts |= std::uint64_t{kStartTable[byte]} << i;
    branches |= std::uint64_t{kBranchTable[byte]} << i;
    ripModRm |= std::uint64_t{(byte & 0xc7) == 0x05} << i;
  }
  std::uint64_t ahead = 0;  // RIP-relative ModRM bytes among the 4 after the 64
  for (std::uint32_t i = 0; i < 4 && from + 64 + i < end; ++i) {
    ahead |= std::uint64_t{(file[from + 64 + i] & 0xc7) == 0x05} << i;
  }
  const std::uint64_t modRmNear = (ripModRm >> 1) | (ripModRm >> 2) | (ripModRm >> 3) | (ripModRm >> 4) |
                                  (ahead << 60) | (ahead << 61) | (ahead << 62) | (ahead << 63);
  return starts & (branches | modRmNear);
}

void addRelative(const PeImage& image, std::span<const unsigned char> file, std::vector<Reference>& out) {
  for (const PeSection& section : image.sections) {
    if (!section.executable || section.rawSize == 0) continue;
    const std::uint32_t end = section.rawOffset + section.rawSize;
    std::uint32_t at = section.rawOffset;  // bytes before it belong to a reference found
    for (std::uint32_t block = section.rawOffset; block < end; block += 64) {
      for (std::uint64_t starts = possibleStarts(file, block, end); starts != 0; starts &= starts - 1) {
        const std::uint32_t start = block + static_cast<std::uint32_t>(std::countr_zero(starts));
        if (start < at) continue;
        const std::optional<Candidate> candidate = candidateAt(file, start, end);
        if (!candidate) continue;
        const std::uint32_t next = section.virtualAddress + (candidate->operand + 4 - section.rawOffset);
        const std::uint32_t target = next + readU32(file, candidate->operand);  // wraps like the processor
        if (targetFits(image, target, candidate->branch)) {
          out.emplace_back(candidate->operand, ReferenceKind::kRelative);
          at = candidate->operand + 4;
        }
      }
    }
  }
}

void addAbsolute(const PeImage& image, std::span<const unsigned char> file, std::vector<Reference>& out) {
  for (std::uint32_t slot : image.absoluteSlots) {
    const std::uint32_t offset = *image.offsetOf(slot, 8);
    const std::uint64_t value = readU64(file, offset);
    if (value - image.imageBase < image.sizeOfImage) out.emplace_back(offset, ReferenceKind::kAbsolute);
  }
}

void addExceptionAddresses(const PeImage& image, std::span<const unsigned char> file, std::vector<Reference>& out) {
  for (std::uint32_t i = 0; i < image.exceptionCount; ++i) {
    for (std::uint32_t field = 0; field < 3; ++field) {
      const std::uint32_t offset = image.exceptionOffset + i * kExceptionEntrySize + 4 * field;
      const std::uint32_t value = readU32(file, offset);
      if (value != 0 && value < image.sizeOfImage) out.emplace_back(offset, ReferenceKind::kAddress);
    }
  }
}

}  // namespace

namespace {

bool byOffset(Reference a, Reference b) { return a.offset() < b.offset(); }

// Orders found[0, middle) and found[middle, end) as one, stably: of two
// references at one offset, the one from the first part comes first. Each
// kind is found in ascending order already (sections lie in address and file
// order alike), so a merge usually does it, with a buffer the size of the
// smaller part.
void mergeByOffset(std::vector<Reference>& found, std::size_t middle) {
  const auto split = found.begin() + static_cast<std::ptrdiff_t>(middle);
  if (std::is_sorted(found.begin(), split, byOffset) && std::is_sorted(split, found.end(), byOffset)) {
    std::inplace_merge(found.begin(), split, found.end(), byOffset);
  } else {
    std::stable_sort(found.begin(), found.end(), byOffset);
  }
}

}  // namespace

std::vector<Reference> findReferences(const PeImage& image, std::span<const unsigned char> file) {
  std::vector<Reference> found;
  addAbsolute(image, file, found);
  const std::size_t absoluteCount = found.size();
  addExceptionAddresses(image, file, found);
  mergeByOffset(found, absoluteCount);
  const std::size_t tablesCount = found.size();
  addRelative(image, file, found);
  // Of two references at one offset, the kind added first (absolute, then
  // address, then relative) is kept.
  mergeByOffset(found, tablesCount);
  // Dropped in place: a second list of millions would double the memory.
  std::size_t kept = 0;
  std::uint64_t freeFrom = 0;
  for (Reference reference : found) {
    if (reference.offset() < freeFrom) continue;
    found[kept++] = reference;
    freeFrom = std::uint64_t{reference.offset()} + reference.width();
  }
  found.erase(found.begin() + static_cast<std::ptrdiff_t>(kept), found.end());
  return found;
}

std::optional<std::uint32_t> referenceTarget(const PeImage& image, std::span<const unsigned char> file,
                                             Reference reference, const PeSection* section) {
  const std::uint64_t offset = reference.offset();
  if (offset + reference.width() > file.size()) return std::nullopt;
  std::uint64_t target = 0;
  switch (reference.kind()) {
    case ReferenceKind::kAbsolute:
      target = readU64(file, offset) - image.imageBase;
      break;
    case ReferenceKind::kAddress:
      target = readU32(file, offset);
      break;
    case ReferenceKind::kRelative: {
      const std::optional<std::uint32_t> at = image.rvaOf(static_cast<std::uint32_t>(offset), section);
      if (!at) return std::nullopt;
      target = static_cast<std::uint32_t>(*at + 4 + readU32(file, offset));  // wraps like the processor
      break;
    }
  }
  if (target >= image.sizeOfImage) return std::nullopt;
  return static_cast<std::uint32_t>(target);
}

}  // namespace ulvenor::boot
