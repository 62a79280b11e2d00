// Bounded reading of the tables of an x86-64 image that hold relative
// addresses, for the rules that find them (codec/data_addresses.h): every
// read is checked to lie in one section's file bytes, and all reads together
// take steps in proportion to the file, however its tables point at each
// other. The fields taken are kept as one bit per byte of the file bytes of
// the non-executable sections, where they lie: taking one twice is no
// matter, and reading them back in order needs no sorting.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/little_endian.h"
#include "codec/pe_image.h"

namespace ulvenor::boot {

// File offsets of 4-byte fields, read back in ascending order.
class AddressFieldSet {
 public:
  // The file bytes from `start`, `length` of them, may hold fields.
  AddressFieldSet(std::uint64_t start, std::uint64_t length);
  AddressFieldSet() = default;

  void add(std::uint32_t offset) {
    const std::uint64_t bit = offset - start_;
    words_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }
  bool covers(std::uint64_t offset) const { return offset >= start_ && offset - start_ < 64 * words_.size(); }

  // The least offset held at or after `offset`, or UINT64_MAX.
  std::uint64_t firstFrom(std::uint64_t offset) const;
  std::size_t count() const;

 private:
  std::uint64_t start_ = 0;
  std::vector<std::uint64_t> words_;
};

class AddressFields {
 public:
  // `image` read from `file`; both must outlive this. Memory: one bit per
  // byte from the first to the last file byte of the non-executable
  // sections. std::bad_alloc.
  AddressFields(const PeImage& image, std::span<const unsigned char> file);

  const PeImage& image() const { return image_; }
  std::span<const unsigned char> file() const { return file_; }

  // The file offset of `count` entries of `size` bytes from relative
  // address `rva`, when they lie in one section's file bytes and the walk
  // may still take that many steps (one an entry); none otherwise.
  std::optional<std::uint32_t> entries(std::uint64_t rva, std::uint64_t count, std::uint32_t size);

  // The value of the 4 (8) bytes at relative address `rva`, as entries()
  // allows reading them.
  std::optional<std::uint32_t> u32At(std::uint64_t rva);
  std::optional<std::uint64_t> u64At(std::uint64_t rva);

  // The relative address of `address` (image base + relative address),
  // none when it lies outside the image.
  std::optional<std::uint32_t> rvaOfAddress(std::uint64_t address) const;

  // Takes the 4-byte field at relative address `rva` when it lies in a
  // non-executable section and its value is a relative address inside a
  // section. One step.
  void take(std::uint64_t rva);
  // take() for each of `count` entries of `size` bytes from `rva`, the field
  // `inside` bytes into each, when entries() allows reading them all.
  void takeEach(std::uint64_t rva, std::uint64_t count, std::uint32_t size, std::uint32_t inside);

  AddressFieldSet taken() && { return std::move(taken_); }

 private:
  // Steps any file may take, so that a small file's tables are read whole.
  static constexpr std::uint64_t kFreeSteps = 65536;

  const PeImage& image_;
  std::span<const unsigned char> file_;
  // The tables read lie in a few sections, and their fields' values in a few others.
  SectionCursor tableSections_;
  SectionCursor valueSections_;
  std::uint64_t steps_;
  AddressFieldSet taken_;
};

// Where the file bytes of `image`'s non-executable sections start, and how
// far they reach from there; a length of zero when there are none.
struct FileSpan {
  std::uint64_t start = 0, length = 0;
};
FileSpan dataSectionBytes(const PeImage& image);

}  // namespace ulvenor::boot
