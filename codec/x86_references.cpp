#include "codec/x86_references.h"

#include <algorithm>
#include <array>

namespace ulvenor::boot {
namespace {

constexpr std::uint32_t kExceptionEntrySize = 12;

std::uint32_t readU32(std::span<const unsigned char> file, std::uint64_t at) {
  return static_cast<std::uint32_t>(file[at]) | static_cast<std::uint32_t>(file[at + 1]) << 8 |
         static_cast<std::uint32_t>(file[at + 2]) << 16 | static_cast<std::uint32_t>(file[at + 3]) << 24;
}

std::uint64_t readU64(std::span<const unsigned char> file, std::uint64_t at) {
  return readU32(file, at) | static_cast<std::uint64_t>(readU32(file, at + 4)) << 32;
}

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

void addRelative(const PeImage& image, std::span<const unsigned char> file, std::vector<Reference>& out) {
  for (const PeSection& section : image.sections) {
    if (!section.executable || section.rawSize == 0) continue;
    const std::uint32_t end = section.rawOffset + section.rawSize;
    for (std::uint32_t at = section.rawOffset; at < end;) {
      const std::optional<Candidate> candidate = candidateAt(file, at, end);
      if (candidate) {
        const std::uint32_t next = section.virtualAddress + (candidate->operand + 4 - section.rawOffset);
        const std::uint32_t target = next + readU32(file, candidate->operand);  // wraps like the processor
        if (targetFits(image, target, candidate->branch)) {
          out.emplace_back(candidate->operand, ReferenceKind::kRelative);
          at = candidate->operand + 4;
          continue;
        }
      }
      ++at;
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

std::vector<Reference> findReferences(const PeImage& image, std::span<const unsigned char> file) {
  std::vector<Reference> found;
  addAbsolute(image, file, found);
  addExceptionAddresses(image, file, found);
  addRelative(image, file, found);
  // Stable, so that of two references at one offset the kind added first
  // (absolute, then address, then relative) is kept.
  std::stable_sort(found.begin(), found.end(),
                   [](Reference a, Reference b) { return a.offset() < b.offset(); });
  std::vector<Reference> disjoint;
  disjoint.reserve(found.size());
  std::uint64_t freeFrom = 0;
  for (Reference reference : found) {
    if (reference.offset() < freeFrom) continue;
    disjoint.push_back(reference);
    freeFrom = std::uint64_t{reference.offset()} + reference.width();
  }
  return disjoint;
}

std::optional<std::uint32_t> referenceTarget(const PeImage& image, std::span<const unsigned char> file,
                                             Reference reference) {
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
      const std::optional<std::uint32_t> at = image.rvaOf(static_cast<std::uint32_t>(offset));
      if (!at) return std::nullopt;
      target = static_cast<std::uint32_t>(*at + 4 + readU32(file, offset));
      break;
    }
  }
  if (target >= image.sizeOfImage) return std::nullopt;
  return static_cast<std::uint32_t>(target);
}

}  // namespace ulvenor::boot
