#include "codec/address_fields.h"

#include <algorithm>
#include <bit>

namespace ulvenor::boot {

AddressFieldSet::AddressFieldSet(std::uint64_t start, std::uint64_t length)
    : start_(start), words_(static_cast<std::size_t>((length + 63) / 64)) {}

std::uint64_t AddressFieldSet::firstFrom(std::uint64_t offset) const {
  std::uint64_t bit = offset < start_ ? 0 : offset - start_;
  // Only the first word can start mid-word; later ones start at bit 0.
  for (std::uint64_t word = bit >> 6; word < words_.size(); ++word, bit = word << 6) {
    // Shifting down and back up clears the bits below the start. With start_ 1000 and offset 1070,
    // bit 70 is bit 6 of word 1; if bit 75 is the next one set, the result is 1000 + 64 + 11 =
    // 1075.
    const std::uint64_t rest = words_[word] >> (bit & 63) << (bit & 63);
    if (rest != 0) return start_ + (word << 6) + static_cast<std::uint64_t>(std::countr_zero(rest));
  }
  return UINT64_MAX;
}

std::size_t AddressFieldSet::count() const {
  std::size_t count = 0;
  for (std::uint64_t word : words_) count += static_cast<std::size_t>(std::popcount(word));
  return count;
}

// Gives one span from the lowest start to the highest end, gaps and executable sections between
// included: data at 0x400-0x600 and 0xA00-0xC00 gives start 0x400, length 0x800.
FileSpan dataSectionBytes(const PeImage& image) {
  std::uint64_t start = UINT64_MAX, end = 0;
  for (const PeSection& section : image.sections) {
    if (section.executable || section.rawSize == 0) continue;
    start = std::min<std::uint64_t>(start, section.rawOffset);
    end = std::max<std::uint64_t>(end, std::uint64_t{section.rawOffset} + section.rawSize);
  }
  if (end == 0) return {};
  return {start, end - start};
}

AddressFields::AddressFields(const PeImage& image, std::span<const unsigned char> file)
    : image_(image),
      file_(file),
      tableSections_(image),
      valueSections_(image),
      steps_(file.size() / 4 + kFreeSteps) {
  const FileSpan data = dataSectionBytes(image);
  taken_ = AddressFieldSet(data.start, data.length);
}

std::optional<std::uint32_t> AddressFields::entries(std::uint64_t rva, std::uint64_t count, std::uint32_t size) {
  if (rva > UINT32_MAX || count > steps_) return std::nullopt;
  const std::uint64_t length = count * size;  // below 2^62: steps stay below a quarter of 2^32
  if (length > UINT32_MAX) return std::nullopt;
  const std::optional<std::uint32_t> offset =
      tableSections_.offsetOf(static_cast<std::uint32_t>(rva), static_cast<std::uint32_t>(length));
  if (offset) steps_ -= count;
  return offset;
}

std::optional<std::uint32_t> AddressFields::u32At(std::uint64_t rva) {
  const std::optional<std::uint32_t> offset = entries(rva, 1, 4);
  if (!offset) return std::nullopt;
  return readU32(file_, *offset);
}

std::optional<std::uint64_t> AddressFields::u64At(std::uint64_t rva) {
  const std::optional<std::uint32_t> offset = entries(rva, 1, 8);
  if (!offset) return std::nullopt;
  return readU64(file_, *offset);
}

std::optional<std::uint32_t> AddressFields::rvaOfAddress(std::uint64_t address) const {
  // An address below the image base wraps to a huge value, so the one comparison rejects both
  // sides.
  const std::uint64_t rva = address - image_.imageBase;
  if (rva >= image_.sizeOfImage) return std::nullopt;
  return static_cast<std::uint32_t>(rva);
}

void AddressFields::take(std::uint64_t rva) {
  const std::optional<std::uint32_t> offset = entries(rva, 1, 4);
  if (!offset || tableSections_.sectionAt(static_cast<std::uint32_t>(rva))->executable) return;
  const std::uint32_t value = readU32(file_, *offset);
  if (value != 0 && valueSections_.sectionAt(value) != nullptr) taken_.add(*offset);
}

void AddressFields::takeEach(std::uint64_t rva, std::uint64_t count, std::uint32_t size, std::uint32_t inside) {
  // Charges `count` steps here and one more in each take(): with 1500 steps left, 1000 entries
  // leave 500, so only the first 500 fields are examined.
  if (count == 0 || !entries(rva, count, size)) return;
  for (std::uint64_t i = 0; i < count; ++i) take(rva + size * i + inside);
}

}  // namespace ulvenor::boot
