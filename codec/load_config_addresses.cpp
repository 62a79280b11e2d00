#include "codec/load_config_addresses.h"

#include <algorithm>

namespace ulvenor::boot {
namespace {

// Fields of IMAGE_LOAD_CONFIG_DIRECTORY64, whose first field is its size:
// a field is there when the size reaches past it.
constexpr std::uint32_t kGuardFlags = 0x90;
constexpr std::uint32_t kVolatileMetadata = 0x100;
constexpr std::uint32_t kLargestKnownSize = 0x140;
// The guard tables: an absolute address and a 64-bit count each.
constexpr std::uint32_t kGuardTables[] = {0x80, 0xa0, 0xb0, 0x108};
// Guard flags: bytes of flags after each table entry's address.
constexpr unsigned kGuardEntryFlagsShift = 28;
// IMAGE_VOLATILE_METADATA: size, version, then address and size in bytes
// of the access table (addresses) and of the range table (address, size).
constexpr std::uint32_t kVolatileMetadataSize = 24;

void takeVolatileMetadata(AddressFields& fields, std::uint32_t rva) {
  const std::optional<std::uint32_t> offset = fields.entries(rva, 1, kVolatileMetadataSize);
  if (!offset) return;
  const auto field = [&](std::uint32_t inside) { return readU32(fields.file(), *offset + inside); };
  fields.take(std::uint64_t{rva} + 8);
  fields.take(std::uint64_t{rva} + 16);
  fields.takeEach(field(8), field(12) / 4, 4, 0);
  fields.takeEach(field(16), field(20) / 8, 8, 0);
}

}  // namespace

void takeLoadConfigAddresses(AddressFields& fields) {
  const std::uint32_t start = fields.image().directory(PeDirectoryIndex::kLoadConfig).rva;
  const std::optional<std::uint32_t> declared = start != 0 ? fields.u32At(start) : std::nullopt;
  if (!declared) return;
  const std::uint32_t size = std::min(*declared, kLargestKnownSize);
  const std::optional<std::uint32_t> offset = fields.entries(start, 1, size);
  if (!offset || size < kGuardFlags + 4) return;
  const std::span<const unsigned char> file = fields.file();
  const std::uint32_t entrySize = 4 + (readU32(file, *offset + kGuardFlags) >> kGuardEntryFlagsShift);
  for (std::uint32_t table : kGuardTables) {
    if (table + 16 > size) continue;
    const std::optional<std::uint32_t> rva = fields.rvaOfAddress(readU64(file, *offset + table));
    if (rva) fields.takeEach(*rva, readU64(file, *offset + table + 8), entrySize, 0);
  }
  if (kVolatileMetadata + 8 <= size) {
    const std::optional<std::uint32_t> rva = fields.rvaOfAddress(readU64(file, *offset + kVolatileMetadata));
    if (rva) takeVolatileMetadata(fields, *rva);
  }
}

}  // namespace ulvenor::boot
