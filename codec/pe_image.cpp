#include "codec/pe_image.h"

#include <algorithm>

#include "codec/little_endian.h"

namespace ulvenor::boot {
namespace {

constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kOptionalMagicPe32Plus = 0x20b;
constexpr std::uint32_t kCoffHeaderSize = 20;
constexpr std::uint32_t kOptionalHeaderFixedSize = 112;  // up to the data directories
constexpr std::uint32_t kSectionHeaderSize = 40;
constexpr std::uint32_t kMaxSections = 96;
constexpr std::uint32_t kExceptionDirectory = 3;
constexpr std::uint32_t kRelocationDirectory = 5;
constexpr std::uint32_t kExecutable = 0x20000000;
constexpr std::uint16_t kRelocationDir64 = 10;
constexpr std::uint16_t kRelocationPadding = 0;
constexpr std::uint32_t kExceptionEntrySize = 12;

// Bounds-checked little-endian reads over the whole file.
class Reader {
 public:
  explicit Reader(std::span<const unsigned char> file) : file_(file) {}

  // Compares length with what is left after offset instead of adding the two, so a huge length
  // cannot wrap around and pass. A zero length at the very end of the file is accepted.
  bool has(std::uint64_t offset, std::uint64_t length) const {
    return offset <= file_.size() && length <= file_.size() - offset;
  }
  std::uint16_t u16(std::uint64_t at) const { return readU16(file_, at); }
  std::uint32_t u32(std::uint64_t at) const { return readU32(file_, at); }
  std::uint64_t u64(std::uint64_t at) const { return readU64(file_, at); }
  std::uint64_t size() const { return file_.size(); }

 private:
  std::span<const unsigned char> file_;
};

struct Directory {
  std::uint32_t rva = 0;
  std::uint32_t size = 0;
};

struct Headers {
  std::uint32_t sectionTable = 0;
  std::uint32_t sectionCount = 0;
  Directory exceptions, relocations;
};

// The signatures, the machine and the optional header's magic, all within
// the first kPeProbeSize bytes.
bool hasX86Signatures(const Reader& file) {
  // The 64 bytes also cover the four read at 0x3c on the next line.
  if (!file.has(0, 64) || file.u16(0) != 0x5a4d) return false;  // "MZ"
  const std::uint32_t pe = file.u32(0x3c);
  // Widened to 64 bits because pe comes from the file and may be close to 2^32. With pe = 0x80 the
  // magic ends at 128 + 4 + 20 + 2 = 154.
  const std::uint64_t magicEnd = std::uint64_t{pe} + 4 + kCoffHeaderSize + 2;
  if (magicEnd > kPeProbeSize || !file.has(pe, magicEnd - pe)) return false;
  return file.u32(pe) == 0x00004550 && file.u16(pe + 4) == kMachineAmd64 &&  // "PE\0\0"
         file.u16(pe + 4 + kCoffHeaderSize) == kOptionalMagicPe32Plus;
}

std::optional<Headers> readHeaders(const Reader& file, PeImage& image) {
  if (!hasX86Signatures(file)) return std::nullopt;
  // Cannot wrap: hasX86Signatures has already bounded this offset by kPeProbeSize.
  const std::uint32_t coff = file.u32(0x3c) + 4;
  Headers headers;
  headers.sectionCount = file.u16(coff + 2);
  const std::uint32_t optionalSize = file.u16(coff + 16);
  const std::uint32_t optional = coff + kCoffHeaderSize;
  // Once the fixed part is known to be inside the file, the field reads below need no checks of
  // their own.
  if (optionalSize < kOptionalHeaderFixedSize || !file.has(optional, optionalSize)) return std::nullopt;
  image.imageBase = file.u64(optional + 24);
  image.sizeOfImage = file.u32(optional + 56);
  image.sizeOfHeaders = file.u32(optional + 60);
  const std::uint32_t directoryCount = file.u32(optional + 108);
  // Bounds both the index into image.directories and the reads of the entries: 16 directories need
  // 112 + 8 * 16 = 240 bytes of optional header.
  if (directoryCount > 16 || kOptionalHeaderFixedSize + 8ull * directoryCount > optionalSize) return std::nullopt;
  auto directory = [&](std::uint32_t index) {
    // An absent directory looks like one of size zero, which the directory readers accept as
    // nothing to read.
    if (index >= directoryCount) return Directory{};
    const std::uint32_t at = optional + kOptionalHeaderFixedSize + 8 * index;
    return Directory{file.u32(at), file.u32(at + 4)};
  };
  for (std::uint32_t i = 0; i < directoryCount; ++i) {
    image.directories[i] = {directory(i).rva, directory(i).size};
  }
  headers.exceptions = directory(kExceptionDirectory);
  headers.relocations = directory(kRelocationDirectory);
  headers.sectionTable = optional + optionalSize;
  if (headers.sectionCount == 0 || headers.sectionCount > kMaxSections) return std::nullopt;
  const std::uint64_t tableEnd = headers.sectionTable + std::uint64_t{kSectionHeaderSize} * headers.sectionCount;
  if (!file.has(headers.sectionTable, tableEnd - headers.sectionTable)) return std::nullopt;
  // The headers must contain the section table, and sections may not start before their end, so no
  // section's file bytes overlap the table.
  if (image.sizeOfHeaders < tableEnd || image.sizeOfHeaders > file.size()) return std::nullopt;
  return headers;
}

bool readSections(const Reader& file, const Headers& headers, PeImage& image) {
  for (std::uint32_t i = 0; i < headers.sectionCount; ++i) {
    const std::uint32_t at = headers.sectionTable + i * kSectionHeaderSize;
    PeSection section;
    section.virtualSize = file.u32(at + 8);
    section.virtualAddress = file.u32(at + 12);
    section.rawSize = file.u32(at + 16);
    section.rawOffset = file.u32(at + 20);
    section.executable = (file.u32(at + 36) & kExecutable) != 0;
    // Has to come before the clamp below, which would otherwise cut such a section's file bytes to
    // zero.
    if (section.virtualSize == 0) section.virtualSize = section.rawSize;
    // Linkers round the file bytes up to the file alignment; the rest of the
    // address range is zero-filled, so only the part inside it counts.
    section.rawSize = std::min(section.rawSize, section.virtualSize);
    image.sections.push_back(section);
  }
  // Must pass before any address is looked up, since sectionAt does a binary search over these
  // sections.
  return sectionsAreSound(image, file.size());
}

// Every block covers one 4 KiB page; its entries are DIR64 slots or padding.
bool readRelocations(const Reader& file, Directory directory, PeImage& image) {
  if (directory.size == 0) return true;
  const std::optional<std::uint32_t> start = image.offsetOf(directory.rva, directory.size);
  if (!start) return false;
  std::uint64_t at = *start;
  const std::uint64_t end = at + directory.size;
  SectionCursor slotSections(image);  // a block's slots lie in one page
  while (at < end) {
    if (end - at < 8) return false;
    const std::uint32_t page = file.u32(at), blockSize = file.u32(at + 4);
    if (blockSize < 8 || blockSize % 2 != 0 || blockSize > end - at || (page & 0xfff) != 0) return false;
    for (std::uint64_t entry = at + 8; entry < at + blockSize; entry += 2) {
      const std::uint16_t value = file.u16(entry);
      const std::uint16_t type = value >> 12;
      if (type == kRelocationPadding) continue;
      if (type != kRelocationDir64) return false;
      const std::uint64_t slot = std::uint64_t{page} + (value & 0xfff);
      if (slot > UINT32_MAX || !slotSections.offsetOf(static_cast<std::uint32_t>(slot), 8)) return false;
      image.absoluteSlots.push_back(static_cast<std::uint32_t>(slot));
    }
    at += blockSize;
  }
  std::sort(image.absoluteSlots.begin(), image.absoluteSlots.end());
  // Two slots that share bytes would both be rewritten: not a sound table.
  for (std::size_t i = 1; i < image.absoluteSlots.size(); ++i) {
    if (image.absoluteSlots[i] - image.absoluteSlots[i - 1] < 8) return false;
  }
  return true;
}

// Records only where the table starts and how many entries it has, without looking at the entries:
// 48 bytes give a count of 4.
bool readExceptions(Directory directory, PeImage& image) {
  if (directory.size == 0) return true;
  if (directory.size % kExceptionEntrySize != 0) return false;
  const std::optional<std::uint32_t> start = image.offsetOf(directory.rva, directory.size);
  if (!start) return false;
  image.exceptionOffset = *start;
  image.exceptionCount = directory.size / kExceptionEntrySize;
  return true;
}

}  // namespace

bool sectionsAreSound(const PeImage& image, std::uint64_t fileSize) {
  if (image.sections.empty() || image.sections.size() > kMaxSections) return false;
  // Both cursors only move forward, so sections must ascend in memory and in the file alike. Gaps
  // are allowed, overlaps are not.
  std::uint64_t nextAddress = image.sizeOfHeaders, nextOffset = image.sizeOfHeaders;
  for (const PeSection& section : image.sections) {
    if (section.virtualAddress < nextAddress || section.rawSize > section.virtualSize) return false;
    const std::uint64_t end = std::uint64_t{section.virtualAddress} + section.virtualSize;
    if (end > image.sizeOfImage) return false;
    // A section without file bytes may carry any raw offset, and it leaves the file cursor where
    // it was.
    if (section.rawSize != 0) {
      if (section.rawOffset < nextOffset || section.rawOffset > fileSize ||
          section.rawSize > fileSize - section.rawOffset) {
        return false;
      }
      nextOffset = std::uint64_t{section.rawOffset} + section.rawSize;
    }
    nextAddress = end;
  }
  return true;
}

std::optional<std::uint32_t> PeImage::offsetOf(std::uint32_t rva, std::uint32_t length) const {
  return SectionCursor(*this).offsetOf(rva, length);
}

std::optional<std::uint32_t> PeImage::rvaOfAnySection(std::uint32_t offset) const {
  for (const PeSection& section : sections) {
    // The first test keeps the subtraction from wrapping. Offsets in the headers or between
    // sections match no section.
    if (offset >= section.rawOffset && offset - section.rawOffset < section.rawSize) {
      return section.virtualAddress + (offset - section.rawOffset);
    }
  }
  return std::nullopt;
}

const PeSection* PeImage::sectionAt(std::uint32_t rva) const {
  // Finds the first section that starts after rva; the one before it is the only candidate, and
  // rva may still lie in the gap behind it. The zero-filled tail counts as inside here, unlike in
  // offsetOf.
  auto after = std::upper_bound(sections.begin(), sections.end(), rva,
                                [](std::uint32_t value, const PeSection& s) { return value < s.virtualAddress; });
  if (after == sections.begin()) return nullptr;
  const PeSection& section = *(after - 1);
  if (rva - section.virtualAddress >= section.virtualSize) return nullptr;
  return &section;
}

// Looks at the signatures alone, so the start of a file is enough, but readPeImage may still
// reject a program that passes.
bool startsLikeX86Program(std::span<const unsigned char> head) {
  return hasX86Signatures(Reader(head.first(std::min(head.size(), kPeProbeSize))));
}

std::optional<PeImage> readPeImage(std::span<const unsigned char> bytes) {
  if (bytes.size() >= kPeImageSizeLimit) return std::nullopt;
  const Reader file(bytes);
  PeImage image;
  const std::optional<Headers> headers = readHeaders(file, image);
  if (!headers || !readSections(file, *headers, image)) return std::nullopt;
  if (!readRelocations(file, headers->relocations, image)) return std::nullopt;
  if (!readExceptions(headers->exceptions, image)) return std::nullopt;
  return image;
}

}  // namespace ulvenor::boot
