#include "codec/import_addresses.h"

namespace ulvenor::boot {
namespace {

constexpr std::uint32_t kImportDescriptorSize = 20;
constexpr std::uint32_t kDelayDescriptorSize = 32;
constexpr std::uint32_t kExportDirectorySize = 40;
constexpr std::uint32_t kLookupEntrySize = 8;
constexpr std::uint32_t kDelayRvaBased = 1;  // attributes: the descriptor holds RVAs, not addresses

// Lookup entries up to a zero one; those without the ordinal bit hold the
// relative address of a hint and a name.
void takeLookupTable(AddressFields& fields, std::uint32_t rva) {
  if (rva == 0) return;
  for (std::uint64_t at = rva;; at += kLookupEntrySize) {
    const std::optional<std::uint64_t> entry = fields.u64At(at);
    if (!entry || *entry == 0) return;
    if ((*entry >> 63) == 0) fields.take(at);
  }
}

// Descriptors up to a zero one: the import lookup table, time stamp,
// forwarder chain, the name's and the import address table's addresses.
void takeImports(AddressFields& fields) {
  const std::uint32_t start = fields.image().directory(PeDirectoryIndex::kImport).rva;
  if (start == 0) return;
  for (std::uint64_t at = start;; at += kImportDescriptorSize) {
    const std::optional<std::uint32_t> offset = fields.entries(at, 1, kImportDescriptorSize);
    if (!offset) return;
    const auto field = [&](std::uint32_t inside) { return readU32(fields.file(), *offset + inside); };
    if (field(0) == 0 && field(12) == 0 && field(16) == 0) return;
    for (std::uint32_t inside : {0u, 12u, 16u}) fields.take(at + inside);
    takeLookupTable(fields, field(0));
    takeLookupTable(fields, field(16));
  }
}

// Descriptors up to a zero one: attributes, then the addresses of the name,
// the module handle, the address table, the name table, the bound and the
// unload address tables, then a time stamp. The address table holds
// absolute addresses, which the relocation table lists.
void takeDelayImports(AddressFields& fields) {
  const std::uint32_t start = fields.image().directory(PeDirectoryIndex::kDelayImport).rva;
  if (start == 0) return;
  for (std::uint64_t at = start;; at += kDelayDescriptorSize) {
    const std::optional<std::uint32_t> offset = fields.entries(at, 1, kDelayDescriptorSize);
    if (!offset) return;
    const std::uint32_t attributes = readU32(fields.file(), *offset), name = readU32(fields.file(), *offset + 4);
    if ((attributes & kDelayRvaBased) == 0 || name == 0) return;
    for (std::uint32_t inside = 4; inside <= 24; inside += 4) fields.take(at + inside);
    takeLookupTable(fields, readU32(fields.file(), *offset + 16));
  }
}

// Flags, time stamp, version, the name's address, ordinal base, function and
// name counts, then the addresses of the function, name and ordinal tables.
void takeExports(AddressFields& fields) {
  const std::uint32_t start = fields.image().directory(PeDirectoryIndex::kExport).rva;
  const std::optional<std::uint32_t> offset = fields.entries(start, 1, kExportDirectorySize);
  if (start == 0 || !offset) return;
  for (std::uint32_t inside : {12u, 28u, 32u, 36u}) fields.take(std::uint64_t{start} + inside);
  const auto field = [&](std::uint32_t inside) { return readU32(fields.file(), *offset + inside); };
  fields.takeEach(field(28), field(20), 4, 0);
  fields.takeEach(field(32), field(24), 4, 0);
}

}  // namespace

void takeImportAddresses(AddressFields& fields) {
  takeImports(fields);
  takeDelayImports(fields);
  takeExports(fields);
}

}  // namespace ulvenor::boot
