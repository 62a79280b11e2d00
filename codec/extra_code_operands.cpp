#include "codec/extra_code_operands.h"

#include <algorithm>
#include <array>
#include <optional>

#include "codec/little_endian.h"

namespace ulvenor::boot {
namespace {

constexpr std::array<bool, 256> modRmOpcodes() {
  std::array<bool, 256> table{};
  for (unsigned char opcode : {0x03, 0x2b, 0x33, 0x39, 0x3b, 0x85, 0x89, 0x8b, 0x8d, 0xff}) table[opcode] = true;
  return table;
}
constexpr std::array<bool, 256> kModRmOpcodes = modRmOpcodes();

// The offset of the operand of a form taken starting at `at`, when all of
// the operand lies in `code`.
std::optional<std::size_t> operandAt(std::span<const unsigned char> code, std::size_t at) {
  const std::size_t size = code.size();
  std::size_t operand = 0;
  if (code[at] == 0xe8) {
    operand = at + 1;
  } else {
    const std::size_t opcode = at + ((code[at] & 0xf0) == 0x40 ? 1 : 0);  // after a REX prefix
    if (opcode + 1 >= size || !kModRmOpcodes[code[opcode]] || (code[opcode + 1] & 0xc7) != 0x05) return std::nullopt;
    operand = opcode + 2;
  }
  if (operand > size || size - operand < 4) return std::nullopt;
  return operand;
}

// Passes each operand's offset to `convert`, left to right.
template <typename Convert>
void walkOperands(std::span<unsigned char> code, Convert&& convert) {
  for (std::size_t at = 0; at < code.size();) {
    const std::optional<std::size_t> operand = operandAt(code, at);
    if (!operand) {
      ++at;
      continue;
    }
    convert(&code[*operand], static_cast<std::uint32_t>(*operand));
    at = *operand + 4;
  }
}

// Passes to `convert` each part of `bytes` (file bytes from `offset` on)
// in an executable section of `layout`, with its relative address.
template <typename Convert>
void forEachCodePart(const PeImage& layout, std::uint32_t offset, std::span<unsigned char> bytes, Convert&& convert) {
  const std::uint64_t end = std::uint64_t{offset} + bytes.size();
  for (const PeSection& section : layout.sections) {
    const std::uint64_t from = std::max<std::uint64_t>(offset, section.rawOffset);
    const std::uint64_t to = std::min<std::uint64_t>(end, std::uint64_t{section.rawOffset} + section.rawSize);
    if (!section.executable || from >= to) continue;
    convert(bytes.subspan(from - offset, to - from),
            static_cast<std::uint32_t>(section.virtualAddress + (from - section.rawOffset)));
  }
}

}  // namespace

void storeOperandsAsTargets(const PeImage& layout, std::uint32_t offset, std::span<unsigned char> bytes) {
  forEachCodePart(layout, offset, bytes, [](std::span<unsigned char> code, std::uint32_t rva) {
    walkOperands(code, [&](unsigned char* operand, std::uint32_t inside) {
      writeU32(operand, readU32(operand) + rva + inside + 4);
    });
  });
}

void restoreOperandsFromTargets(const PeImage& layout, std::uint32_t offset, std::span<unsigned char> bytes) {
  forEachCodePart(layout, offset, bytes, [](std::span<unsigned char> code, std::uint32_t rva) {
    walkOperands(code, [&](unsigned char* operand, std::uint32_t inside) {
      writeU32(operand, readU32(operand) - (rva + inside + 4));
    });
  });
}

}  // namespace ulvenor::boot
