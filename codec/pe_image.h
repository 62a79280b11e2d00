// A strict reader of the parts of a PE32+ x86-64 image that hold addresses:
// the section table, the base relocations and the exception directory.
//
// Strict means that every offset, count and size is checked against the file
// and against the other structures before use; an image whose structures
// overlap, leave the file or disagree is not read at all. The reader never
// depends on a field that only a loader would trust.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ulvenor::boot {

struct PeSection {
  std::uint32_t virtualAddress = 0;
  std::uint32_t virtualSize = 0;
  std::uint32_t rawOffset = 0;
  std::uint32_t rawSize = 0;  // bytes of the file backing the section, at most virtualSize rounded up
  bool executable = false;
};

// A data directory's entry as the optional header gives it.
struct PeDirectory {
  std::uint32_t rva = 0;
  std::uint32_t size = 0;
};

// Indexes of the data directories the reference rules read.
enum class PeDirectoryIndex : std::size_t { kExport = 0, kImport = 1, kLoadConfig = 10, kDelayImport = 13 };

struct PeImage {
  std::uint64_t imageBase = 0;
  std::uint32_t sizeOfImage = 0;
  std::uint32_t sizeOfHeaders = 0;
  std::vector<PeSection> sections;  // as sectionsAreSound requires
  // Relative addresses of the 8-byte slots the base relocation table lists
  // (IMAGE_REL_BASED_DIR64), ascending, each backed by file bytes.
  std::vector<std::uint32_t> absoluteSlots;
  // File offset and entry count of the exception directory (12-byte entries).
  std::uint32_t exceptionOffset = 0;
  std::uint32_t exceptionCount = 0;
  // Every data directory as the header states it (zero past the header's
  // count), unchecked: whatever reads one checks each access.
  std::array<PeDirectory, 16> directories{};

  const PeDirectory& directory(PeDirectoryIndex index) const { return directories[static_cast<std::size_t>(index)]; }

  // The file offset of relative address `rva` when `length` bytes from there
  // lie in one section's file bytes; none otherwise.
  std::optional<std::uint32_t> offsetOf(std::uint32_t rva, std::uint32_t length = 1) const;
  // The relative address of file offset `offset` when it lies in a section's
  // file bytes; none otherwise. `known`, when given, is a section known to
  // hold the offset, which spares looking it up.
  // Inline, since references are turned into addresses by the million.
  std::optional<std::uint32_t> rvaOf(std::uint32_t offset, const PeSection* known = nullptr) const {
    if (known != nullptr) return known->virtualAddress + (offset - known->rawOffset);
    return rvaOfAnySection(offset);
  }
  // As rvaOf, looking the section up.
  std::optional<std::uint32_t> rvaOfAnySection(std::uint32_t offset) const;
  // The section whose address range holds `rva`, or null.
  const PeSection* sectionAt(std::uint32_t rva) const;
};

// Section lookups for a walk that asks about many addresses, which mostly
// fall into the section the one before fell into: that section is tried
// before a search. Answers as the image's own lookups do. Keeps state, so
// one per thread.
class SectionCursor {
 public:
  explicit SectionCursor(const PeImage& image) : image_(image) {}

  // As PeImage::sectionAt.
  const PeSection* sectionAt(std::uint32_t rva) {
    if (last_ != nullptr && rva - last_->virtualAddress < last_->virtualSize) return last_;
    const PeSection* found = image_.sectionAt(rva);
    if (found != nullptr) last_ = found;
    return found;
  }
  // As PeImage::offsetOf.
  std::optional<std::uint32_t> offsetOf(std::uint32_t rva, std::uint32_t length = 1) {
    const PeSection* section = sectionAt(rva);
    if (section == nullptr) return std::nullopt;
    const std::uint64_t inside = rva - section->virtualAddress;
    if (inside + length > section->rawSize) return std::nullopt;
    return static_cast<std::uint32_t>(section->rawOffset + inside);
  }

 private:
  const PeImage& image_;
  const PeSection* last_ = nullptr;
};

// Files this size or larger are not read: offsets must fit in 30 bits.
inline constexpr std::uint64_t kPeImageSizeLimit = 1u << 30;

// Whether the sections of `image` follow its headers and each other without
// overlap, in both address and file order, stay inside the image's size and
// `fileSize` bytes of file, and hold no more file bytes than memory. The
// lookups of PeImage rely on it.
bool sectionsAreSound(const PeImage& image, std::uint64_t fileSize);

// The bytes at the start of a file that startsLikeX86Program looks at.
inline constexpr std::size_t kPeProbeSize = 4096;

// Whether `head`, the first bytes of a file, holds the DOS and PE signatures,
// the x86-64 machine and the PE32+ magic. readPeImage refuses every file
// whose first kPeProbeSize bytes (or fewer, all of a smaller file) fail this.
bool startsLikeX86Program(std::span<const unsigned char> head);

// The image in `file`, or none when it is not a well-formed PE32+ image for
// x86-64 (any malformed or overlapping structure, or a file of
// kPeImageSizeLimit bytes or more). Never throws for bad input.
std::optional<PeImage> readPeImage(std::span<const unsigned char> file);

}  // namespace ulvenor::boot
