// The places in an x86-64 PE image that hold addresses of the image itself:
// what moves when a rebuilt program's code and data shift.
//
// Three kinds are found, by fixed rules (no heuristic depends on a hash or an
// unordered container, so two runs on the same file agree):
//   - absolute: the 8-byte slots the base relocation table lists, holding
//     image base + relative address;
//   - relative: rel32 operands of instructions in executable sections, found
//     by opcode (call/jmp E8/E9, conditional jumps 0F 80-8F, and the
//     RIP-relative ModRM forms of the common moves, loads, compares and
//     indirect calls), whose target lands inside the image;
//   - address: the relative addresses in the exception directory, and from
//     rules version 2 on those the image's data holds, found by reading the
//     structures that hold them (codec/data_addresses.h).
// A rule may take bytes that are not an instruction for one: that only costs
// a prediction, never correctness, since whatever uses these references
// encodes what its predictions miss.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/little_endian.h"
#include "codec/pe_image.h"

namespace ulvenor::boot {

// Versions of the rules above: the first leaves the data out. A delta's
// version names the rules it was made with (codec/x86_delta_layout.h), and a
// reader finds references by those, since its predictions must agree.
inline constexpr std::uint32_t kX86CodeAndTableRulesVersion = 1;
inline constexpr std::uint32_t kX86DataAddressRulesVersion = 2;

enum class ReferenceKind : std::uint8_t { kAbsolute = 0, kRelative = 1, kAddress = 2 };

// Four bytes each, since a large program holds millions: the operand's file
// offset (below kPeImageSizeLimit) and its kind in the top two bits.
class Reference {
 public:
  Reference() = default;
  Reference(std::uint32_t offset, ReferenceKind kind)
      : packed_(offset | static_cast<std::uint32_t>(kind) << 30) {}
  std::uint32_t offset() const { return packed_ & 0x3fffffff; }
  ReferenceKind kind() const { return static_cast<ReferenceKind>(packed_ >> 30); }
  // The operand's width in bytes: 8 for absolute slots, 4 otherwise.
  std::uint32_t width() const { return kind() == ReferenceKind::kAbsolute ? 8 : 4; }

 private:
  std::uint32_t packed_ = 0;
};

// Every reference of `image` (read from `file`) by the rules of version
// `rules` (one of the versions above), ascending by offset and disjoint:
// where two rules claim overlapping bytes, the earlier operand wins, and of
// two at one offset a relocated slot, then the exception directory, then the
// data. std::bad_alloc.
std::vector<Reference> findReferences(const PeImage& image, std::span<const unsigned char> file, std::uint32_t rules);

class ReferenceTable;
// The same, appended to `table` (made for a file of file.size() bytes) as
// they are found and settled every 64 KiB of code or so, the scan's end
// settling UINT64_MAX. The data's structures are read on a thread of their
// own while the code is scanned, when one can be had. Returns early, leaving
// the table unsettled, once the table is abandoned. std::bad_alloc.
void scanReferences(const PeImage& image, std::span<const unsigned char> file, std::uint32_t rules,
                    ReferenceTable& table);

// The relative address `reference` designates in `file`, or none when it
// lies outside the image (the rules only keep references whose targets were
// inside, but a caller may ask about another file's bytes at the same place).
// `section`, when given, is a section known to hold the reference's bytes,
// which spares looking it up.
// Inline, since predictions read targets by the million.
inline std::optional<std::uint32_t> referenceTarget(const PeImage& image, std::span<const unsigned char> file,
                                                    Reference reference, const PeSection* section = nullptr) {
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
