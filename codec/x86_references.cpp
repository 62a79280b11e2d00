#include "codec/x86_references.h"

#include <algorithm>
#include <array>
#include <bit>
#include <future>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/data_addresses.h"
#include "codec/little_endian.h"
#include "codec/reference_table.h"

namespace ulvenor::boot {
namespace {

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

// Whether a candidate's target lies in a section, one of code for a branch.
// Branches mostly land in the code being scanned, and loads in a data
// section the load before used: each kind looks its sections up apart.
class TargetCheck {
 public:
  explicit TargetCheck(const PeImage& image) : branchTargets_(image), dataTargets_(image) {}
  bool fits(std::uint32_t target, bool branch) {
    if (branch) {
      const PeSection* section = branchTargets_.sectionAt(target);
      return section != nullptr && section->executable;
    }
    return dataTargets_.sectionAt(target) != nullptr;
  }

 private:
  SectionCursor branchTargets_;
  SectionCursor dataTargets_;
};

// Of 64 bytes of code, bit i set for each byte i that may start an
// instruction candidateAt accepts (kStartTable), that starts a branch
// (kBranchTable), and that is a RIP-relative ModRM byte.
struct ByteClasses {
  std::uint64_t starts = 0, branches = 0, ripModRm = 0;
};

// The tables as the comparisons classesOf makes; the compiler checks that
// they agree on every byte.
constexpr bool isBranchStart(unsigned byte) { return (byte & 0xfe) == 0xe8 || byte == 0x0f; }
constexpr bool isStart(unsigned byte) {
  return isBranchStart(byte) || (byte & 0xc7) == 0x03 || byte == 0x01 || byte == 0x39 || byte == 0x63 ||
         byte == 0x66 || byte == 0xff || byte == 0x8d || (byte & 0xfd) == 0x85 || (byte & 0xfd) == 0x89 ||
         (byte & 0xfe) == 0xf2 || (byte & 0xf0) == 0x40;
}
constexpr bool comparisonsMatchTables() {
  for (unsigned byte = 0; byte < 256; ++byte) {
    if (isStart(byte) != kStartTable[byte] || isBranchStart(byte) != kBranchTable[byte]) return false;
  }
  return true;
}
static_assert(comparisonsMatchTables());

#if defined(__SSE2__)
// Sixteen bytes at a time, with the comparisons of isStart and isBranchStart.
ByteClasses classesOf(const unsigned char* bytes) {
  ByteClasses classes;
  for (unsigned part = 0; part < 64; part += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + part));
    const auto is = [&](int value) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(value))); };
    const auto isMasked = [&](int mask, int value) {
      return _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(mask))),
                            _mm_set1_epi8(static_cast<char>(value)));
    };
    const __m128i branch = _mm_or_si128(isMasked(0xfe, 0xe8), is(0x0f));  // E8 E9, 0F
    __m128i start = _mm_or_si128(branch, isMasked(0xc7, 0x03));         // 03 0B 13 1B 23 2B 33 3B
    start = _mm_or_si128(start, _mm_or_si128(is(0x01), is(0x39)));
    start = _mm_or_si128(start, _mm_or_si128(is(0x63), is(0x66)));
    start = _mm_or_si128(start, _mm_or_si128(is(0xff), is(0x8d)));
    start = _mm_or_si128(start, _mm_or_si128(isMasked(0xfd, 0x85), isMasked(0xfd, 0x89)));  // 85 87, 89 8B
    start = _mm_or_si128(start, _mm_or_si128(isMasked(0xfe, 0xf2), isMasked(0xf0, 0x40)));  // F2 F3, REX
    const auto bits = [&](__m128i m) {
      return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(m))} << part;
    };
    classes.starts |= bits(start);
    classes.branches |= bits(branch);
    classes.ripModRm |= bits(isMasked(0xc7, 0x05));
  }
  return classes;
}
#else
ByteClasses classesOf(const unsigned char* bytes) {
  ByteClasses classes;
  for (unsigned i = 0; i < 64; ++i) {
    classes.starts |= std::uint64_t{kStartTable[bytes[i]]} << i;
    classes.branches |= std::uint64_t{kBranchTable[bytes[i]]} << i;
    classes.ripModRm |= std::uint64_t{(bytes[i] & 0xc7) == 0x05} << i;
  }
  return classes;
}
#endif

// The classes of the 64 bytes from `from`, those at or past `end` counting
// as zero bytes (which are in no class).
ByteClasses classesAt(std::span<const unsigned char> file, std::uint32_t from, std::uint32_t end) {
  if (end - from >= 64) return classesOf(&file[from]);
  std::array<unsigned char, 64> padded{};
  std::copy(file.begin() + from, file.begin() + end, padded.begin());
  return classesOf(padded.data());
}

// Bits of the bytes of a block that may start an instruction candidateAt
// accepts: a branch, or a start with a RIP-relative ModRM byte 1 to 4 bytes
// after it, where the ModRM of every accepted form lies. `next` holds the
// following block's classes. Most bytes of code fail, and a test per byte
// would mispredict often.
std::uint64_t possibleStarts(const ByteClasses& block, const ByteClasses& next) {
  const std::uint64_t rip = block.ripModRm, ahead = next.ripModRm;
  const std::uint64_t modRmNear = (rip >> 1) | (rip >> 2) | (rip >> 3) | (rip >> 4) | (ahead << 63) |
                                  (ahead << 62) | (ahead << 61) | (ahead << 60);
  return block.starts & (block.branches | modRmNear);
}

// The references of the relocation table, the exception directory and, by
// rules of version 2 and later, the data (codec/data_addresses.h), in
// ascending offset order (the slots are sorted by address, and sections lie
// in address and file order alike), of those at one offset the absolute one
// first, then the exception directory's.
class TableReferences {
 public:
  TableReferences(const PeImage& image, std::span<const unsigned char> file, std::uint32_t rules)
      : image_(image), file_(file), slotSections_(image) {
    nextSlot();
    nextAddress();
    if (rules == kX86CodeAndTableRulesVersion) return;
    dataStart_ = dataSectionBytes(image).start;
    // The data's fields are read from tables beside the scan of the code,
    // which needs them only once it has passed the code.
    try {
      dataSearch_ = std::async(std::launch::async, [&image, file] { return findDataAddresses(image, file); });
    } catch (const std::system_error&) {
      dataSearch_ = std::async(std::launch::deferred, [&image, file] { return findDataAddresses(image, file); });
    }
  }

  // Passes to `add` every reference below offset `limit` not passed yet.
  template <typename Add>
  void addBelow(std::uint64_t limit, Add&& add) {
    // The data's fields lie in the non-executable sections, usually after
    // the code: they are taken once the scan gets there, and found beside
    // it meanwhile.
    if (limit > dataStart_ && !dataFields_) {
      dataFields_ = dataSearch_.get();
      dataOffset_ = dataFields_->firstFrom(0);
    }
    for (;;) {
      const std::uint64_t first = std::min({slotOffset_, addressOffset_, dataOffset_});
      if (first >= limit) return;
      if (slotOffset_ == first) {
        add(Reference(static_cast<std::uint32_t>(slotOffset_), ReferenceKind::kAbsolute));
        ++slot_;
        nextSlot();
      } else if (addressOffset_ == first) {
        add(Reference(static_cast<std::uint32_t>(addressOffset_), ReferenceKind::kAddress));
        ++field_;
        nextAddress();
      } else {
        add(Reference(static_cast<std::uint32_t>(dataOffset_), ReferenceKind::kAddress));
        dataOffset_ = dataFields_->firstFrom(dataOffset_ + 1);
      }
    }
  }

 private:
  static constexpr std::uint64_t kNone = UINT64_MAX;

  // The offset of the first slot from slot_ on whose value is an address of
  // the image (others are no reference), or kNone.
  void nextSlot() {
    for (; slot_ < image_.absoluteSlots.size(); ++slot_) {
      slotOffset_ = *slotSections_.offsetOf(image_.absoluteSlots[slot_], 8);
      const std::uint64_t value = readU64(file_, slotOffset_);
      if (value - image_.imageBase < image_.sizeOfImage) return;
    }
    slotOffset_ = kNone;
  }
  // The same for the exception directory's fields: those that are zero or
  // past the image are no reference.
  void nextAddress() {
    for (; field_ < 3ull * image_.exceptionCount; ++field_) {
      addressOffset_ = image_.exceptionOffset + 4 * field_;
      const std::uint32_t value = readU32(file_, addressOffset_);
      if (value != 0 && value < image_.sizeOfImage) return;
    }
    addressOffset_ = kNone;
  }

  const PeImage& image_;
  std::span<const unsigned char> file_;
  SectionCursor slotSections_;  // the slots ascend through a few sections
  std::size_t slot_ = 0;
  std::uint64_t field_ = 0;  // 4-byte fields of the exception directory, three an entry
  std::uint64_t slotOffset_ = kNone, addressOffset_ = kNone, dataOffset_ = kNone;
  std::uint64_t dataStart_ = kNone;  // where the data's fields may start; kNone when the rules take none
  std::future<AddressFieldSet> dataSearch_;
  std::optional<AddressFieldSet> dataFields_;
};

// References added in ascending order of offset, leaving out each that
// overlaps one kept before it: of two claims on the same bytes the earlier
// operand wins, and of two at one offset the one added first.
class DisjointReferences {
 public:
  explicit DisjointReferences(ReferenceTable& kept) : kept_(kept) {}
  void add(Reference reference) {
    if (reference.offset() < freeFrom_) return;
    kept_.append(reference);
    freeFrom_ = std::uint64_t{reference.offset()} + reference.width();
  }

 private:
  ReferenceTable& kept_;
  std::uint64_t freeFrom_ = 0;
};

// Readers of the table wait for the scan in steps of this many bytes.
constexpr std::uint32_t kSettleStride = 64 * 1024;

// The rel32 references of one executable section, each added after the
// table references at or before its offset. False when the table's readers
// have left.
bool addRelative(const PeSection& section, std::span<const unsigned char> file, TargetCheck& targets,
                 TableReferences& tables, DisjointReferences& out, ReferenceTable& table) {
  const std::uint32_t end = section.rawOffset + section.rawSize;
  std::uint32_t at = section.rawOffset;  // bytes before it belong to a reference found
  std::uint32_t nextSettle = section.rawOffset + kSettleStride;
  ByteClasses next = classesAt(file, section.rawOffset, end);
  for (std::uint32_t block = section.rawOffset; block < end; block += 64) {
    if (block >= nextSettle) {
      // Every later candidate starts at or after `block`, so its operand
      // lies past it: what lies below is final.
      if (table.abandoned()) return false;
      tables.addBelow(block, [&](Reference r) { out.add(r); });
      table.settle(block);
      nextSettle = block + kSettleStride;
    }
    const ByteClasses classes = next;
    next = end - block > 64 ? classesAt(file, block + 64, end) : ByteClasses{};
    for (std::uint64_t starts = possibleStarts(classes, next); starts != 0; starts &= starts - 1) {
      const std::uint32_t start = block + static_cast<std::uint32_t>(std::countr_zero(starts));
      if (start < at) continue;
      const std::optional<Candidate> candidate = candidateAt(file, start, end);
      if (!candidate) continue;
      const std::uint32_t following = section.virtualAddress + (candidate->operand + 4 - section.rawOffset);
      const std::uint32_t target = following + readU32(file, candidate->operand);  // wraps like the processor
      if (!targets.fits(target, candidate->branch)) continue;
      tables.addBelow(std::uint64_t{candidate->operand} + 1, [&](Reference r) { out.add(r); });
      out.add(Reference(candidate->operand, ReferenceKind::kRelative));
      at = candidate->operand + 4;
    }
  }
  return true;
}

}  // namespace

void scanReferences(const PeImage& image, std::span<const unsigned char> file, std::uint32_t rules,
                    ReferenceTable& table) {
  TableReferences tables(image, file, rules);
  DisjointReferences found(table);
  TargetCheck targets(image);
  for (const PeSection& section : image.sections) {
    if (section.executable && section.rawSize != 0 && !addRelative(section, file, targets, tables, found, table)) {
      return;
    }
  }
  tables.addBelow(UINT64_MAX, [&](Reference r) { found.add(r); });
  table.settle(UINT64_MAX);
}

std::vector<Reference> findReferences(const PeImage& image, std::span<const unsigned char> file, std::uint32_t rules) {
  ReferenceTable table(file.size());
  scanReferences(image, file, rules, table);
  return table.all();
}

}  // namespace ulvenor::boot
