#include "codec/reference_prediction.h"

#include <algorithm>
#include <array>

#include "codec/little_endian.h"

namespace ulvenor::boot {

namespace {

using MapPiece = ReferencePredictor::MapPiece;
constexpr std::uint32_t kNowhere = ReferencePredictor::kNowhere;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Byte by byte, mod 256, without carries between bytes: a + b and a - b.
constexpr std::uint64_t addBytes(std::uint64_t a, std::uint64_t b) {
  return ((a & ~kHighBits) + (b & ~kHighBits)) ^ ((a ^ b) & kHighBits);
}
constexpr std::uint64_t subtractBytes(std::uint64_t a, std::uint64_t b) {
  return ((a | kHighBits) - (b & ~kHighBits)) ^ ((a ^ ~b) & kHighBits);
}

// The pieces of old file bytes that `stretches` cover, each taken by the
// longest stretch covering it (the earliest of equal ones), passed to `emit`
// in ascending order: long stretches are the reliable alignments, short ones
// often bridge a change. A sweep over the old file with the covering
// stretches in a heap: about 20 bytes a stretch at most.
template <typename Emit>
void sweepLongestCover(const std::vector<CopiedStretch>& stretches, Emit&& emit) {
  std::vector<std::uint32_t> byStart(stretches.size());
  for (std::uint32_t i = 0; i < byStart.size(); ++i) byStart[i] = i;
  std::stable_sort(byStart.begin(), byStart.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return stretches[a].oldStart < stretches[b].oldStart; });
  const auto endOf = [&](std::uint32_t i) { return std::uint64_t{stretches[i].oldStart} + stretches[i].length; };
  // The top is the longest, and of equal ones the earliest.
  const auto weaker = [&](std::uint32_t a, std::uint32_t b) {
    return stretches[a].length < stretches[b].length || (stretches[a].length == stretches[b].length && a > b);
  };
  std::vector<std::uint32_t> covering;  // a heap by `weaker`; ended stretches leave it lazily
  std::optional<CopiedStretch> pending;  // grows while one owner keeps it
  std::uint32_t lastOwner = 0;
  std::size_t next = 0;
  std::uint64_t at = 0;
  while (next < byStart.size() || !covering.empty()) {
    if (covering.empty()) at = std::max<std::uint64_t>(at, stretches[byStart[next]].oldStart);
    while (next < byStart.size() && stretches[byStart[next]].oldStart <= at) {
      covering.push_back(byStart[next++]);
      std::push_heap(covering.begin(), covering.end(), weaker);
    }
    while (!covering.empty() && endOf(covering.front()) <= at) {
      std::pop_heap(covering.begin(), covering.end(), weaker);
      covering.pop_back();
    }
    if (covering.empty()) continue;
    const std::uint32_t owner = covering.front();
    std::uint64_t until = endOf(owner);
    if (next < byStart.size()) until = std::min<std::uint64_t>(until, stretches[byStart[next]].oldStart);
    const CopiedStretch& stretch = stretches[owner];
    const auto newStart = static_cast<std::uint32_t>(stretch.newStart + (at - stretch.oldStart));
    if (pending && lastOwner == owner && std::uint64_t{pending->oldStart} + pending->length == at) {
      pending->length += static_cast<std::uint32_t>(until - at);
    } else {
      if (pending) emit(*pending);
      pending = CopiedStretch{static_cast<std::uint32_t>(at), newStart, static_cast<std::uint32_t>(until - at)};
      lastOwner = owner;
    }
    at = until;
  }
  if (pending) emit(*pending);
}

// Writes the address map from the pieces of old file bytes, in ascending
// order, and the sections of both images: an old address whose file bytes a
// piece holds moves with the piece to the address the new layout gives its
// new offset; one of a section's zero-filled tail moves with the section of
// the same index; every other address goes nowhere.
class AddressMapWriter {
 public:
  AddressMapWriter(const PeImage& old, const PeImage& fresh, std::size_t stretchCount) : old_(old) {
    // About one piece a stretch, and one for the gap after it.
    map_.reserve(2 * stretchCount + 4 * (old.sections.size() + fresh.sections.size()) + 2);
    for (const PeSection& section : fresh.sections) {
      if (section.rawSize != 0) freshFileBytes_.push_back(&section);
    }
    freshTails_ = &fresh.sections;
    put(0, kNowhere);
  }

  // Old file bytes [piece.oldStart, + length) were copied to new offset piece.newStart on.
  void add(const CopiedStretch& piece) {
    const std::uint64_t end = std::uint64_t{piece.oldStart} + piece.length;
    for (; section_ < old_.sections.size(); closeSection()) {
      const PeSection& section = old_.sections[section_];
      const std::uint64_t rawEnd = std::uint64_t{section.rawOffset} + section.rawSize;
      if (section.rawSize == 0 || rawEnd <= piece.oldStart) continue;
      if (end <= section.rawOffset) return;  // bytes no address has (headers, alignment)
      const std::uint32_t from = std::max(piece.oldStart, section.rawOffset);
      const auto to = static_cast<std::uint32_t>(std::min(end, rawEnd));
      putMoved(section.virtualAddress + (from - section.rawOffset), piece.newStart + (from - piece.oldStart),
               to - from);
      if (end <= rawEnd) return;
    }
  }

  std::vector<MapPiece> finish() {
    while (section_ < old_.sections.size()) closeSection();
    return std::move(map_);
  }

 private:
  // Addresses from `start` on move to `moved` on, until the next piece.
  void put(std::uint32_t start, std::uint32_t moved) {
    if (!map_.empty() && map_.back().start == start) map_.pop_back();  // an empty piece
    if (!map_.empty() && map_.back().moved == kNowhere && moved == kNowhere) return;
    map_.push_back({start, moved});
  }

  // Old addresses [rva, rva + length) hold the bytes now at new offset
  // `offset` on: each part goes to the address the new section holding it
  // gives it, or nowhere outside the new sections' file bytes.
  void putMoved(std::uint32_t rva, std::uint32_t offset, std::uint32_t length) {
    while (length > 0) {
      const auto after = std::upper_bound(freshFileBytes_.begin(), freshFileBytes_.end(), offset,
                                          [](std::uint32_t value, const PeSection* s) { return value < s->rawOffset; });
      std::uint64_t part = length;
      if (after != freshFileBytes_.begin() && offset - (*(after - 1))->rawOffset < (*(after - 1))->rawSize) {
        const PeSection& holder = **(after - 1);
        part = std::min<std::uint64_t>(part, holder.rawOffset + std::uint64_t{holder.rawSize} - offset);
        put(rva, holder.virtualAddress + (offset - holder.rawOffset));
      } else {
        if (after != freshFileBytes_.end()) part = std::min<std::uint64_t>(part, (*after)->rawOffset - offset);
        put(rva, kNowhere);
      }
      rva += static_cast<std::uint32_t>(part);
      offset += static_cast<std::uint32_t>(part);
      length -= static_cast<std::uint32_t>(part);
    }
    put(rva, kNowhere);
  }

  // The old section's zero-filled tail, then the gap up to the next one.
  void closeSection() {
    const PeSection& section = old_.sections[section_];
    if (section_ < freshTails_->size() && section.rawSize < section.virtualSize) {
      const PeSection& moved = (*freshTails_)[section_];
      const std::uint32_t tailEnd = std::min(section.virtualSize, moved.virtualSize);
      if (section.rawSize < tailEnd) {
        put(section.virtualAddress + section.rawSize, moved.virtualAddress + section.rawSize);
        put(section.virtualAddress + tailEnd, kNowhere);
      }
    }
    put(section.virtualAddress + section.virtualSize, kNowhere);
    ++section_;
  }

  const PeImage& old_;
  std::vector<const PeSection*> freshFileBytes_;  // the new sections with file bytes, ascending
  const std::vector<PeSection>* freshTails_ = nullptr;
  std::size_t section_ = 0;  // the first old section not yet closed
  std::vector<MapPiece> map_;
};

std::vector<MapPiece> addressMap(const PeImage& oldImage, const PeImage& newLayout,
                                 const std::vector<CopiedStretch>& stretches) {
  AddressMapWriter writer(oldImage, newLayout, stretches.size());
  sweepLongestCover(stretches, [&](const CopiedStretch& piece) { writer.add(piece); });
  return writer.finish();
}

// Blocks of at least 1 KiB of old addresses index the map, and at most one
// per 256 bytes of the old file, however large an image claims to be.
constexpr unsigned kSmallestBlockShift = 10;

unsigned blockShiftFor(const PeImage& image, std::uint64_t fileSize) {
  unsigned shift = kSmallestBlockShift;
  while ((std::uint64_t{image.sizeOfImage} >> shift) > (fileSize >> 8) + 1) ++shift;
  return shift;
}

// For each block of 2^shift addresses below `addressEnd`, and one past the
// last, the index of the piece of `map` holding the block's first address.
std::vector<std::uint32_t> blockIndex(const std::vector<MapPiece>& map, unsigned shift, std::uint64_t addressEnd) {
  const std::uint64_t blocks = (addressEnd >> shift) + 2;
  std::vector<std::uint32_t> index(blocks);
  std::size_t piece = 0;
  for (std::uint64_t block = 0; block < blocks; ++block) {
    const std::uint64_t start = block << shift;
    while (piece + 1 < map.size() && map[piece + 1].start <= start) ++piece;
    index[block] = static_cast<std::uint32_t>(piece);
  }
  return index;
}

// The section holding file bytes [offset, offset + length) of `image`, or
// null when no one section holds them all.
const PeSection* sectionHoldingBytes(const PeImage& image, std::uint64_t offset, std::uint64_t length) {
  for (const PeSection& section : image.sections) {
    if (offset >= section.rawOffset && offset - section.rawOffset + length <= section.rawSize) return &section;
  }
  return nullptr;
}

}  // namespace

ReferencePredictor::ReferencePredictor(const PeImage& oldImage, std::span<const unsigned char> oldFile,
                                       const PeImage& newLayout, const std::vector<CopiedStretch>& stretches,
                                       std::uint32_t rules)
    : old_(oldImage),
      oldFile_(oldFile),
      new_(newLayout),
      references_(oldFile.size()),
      scan_(oldImage, oldFile, rules, references_),
      map_(addressMap(oldImage, newLayout, stretches)),
      blockShift_(blockShiftFor(oldImage, oldFile.size())),
      firstPieceOfBlock_(blockIndex(map_, blockShift_, oldImage.sizeOfImage)) {}

ReferencePredictor::Scan::Scan(const PeImage& image, std::span<const unsigned char> file, std::uint32_t rules,
                               ReferenceTable& references)
    : references_(references) {
  const auto scan = [&image, file, rules, &references] {
    try {
      scanReferences(image, file, rules, references);
    } catch (...) {
      references.fail(std::current_exception());
    }
  };
  try {
    thread_ = std::thread(scan);
  } catch (const std::system_error&) {
    scan();
  }
}

ReferencePredictor::Scan::~Scan() {
  references_.abandon();
  if (thread_.joinable()) thread_.join();
}

std::uint32_t ReferencePredictor::movedAddress(std::uint32_t rva) const {
  const std::size_t block = rva >> blockShift_;
  if (block + 1 >= firstPieceOfBlock_.size()) return kNowhere;
  // The block's first piece starts at or before `rva`; the piece holding the
  // next block's first address is the last that may. A search without
  // branches: where `rva` falls among a block's pieces is not predictable.
  const MapPiece* candidates = &map_[firstPieceOfBlock_[block]];
  std::size_t count = firstPieceOfBlock_[block + 1] + 1 - firstPieceOfBlock_[block];
  while (count > 1) {
    const std::size_t half = count / 2;
    candidates = candidates[half].start <= rva ? candidates + half : candidates;
    count -= half;
  }
  const MapPiece& piece = *candidates;
  // Moved addresses lie inside the new image, whose size is below kNowhere.
  return piece.moved == kNowhere ? kNowhere : piece.moved + (rva - piece.start);
}

std::optional<std::uint32_t> ReferencePredictor::mapAddress(std::uint32_t rva) const {
  const std::uint32_t moved = movedAddress(rva);
  if (moved == kNowhere) return std::nullopt;
  return moved;
}

bool ReferencePredictor::predictValue(Reference reference, std::uint32_t target, std::uint32_t newOffset,
                                      const SectionHints& hints, std::uint64_t& value) const {
  const std::uint32_t moved = movedAddress(target);
  if (moved == kNowhere) return false;
  switch (reference.kind()) {
    case ReferenceKind::kAbsolute:
      value = new_.imageBase + moved;
      return true;
    case ReferenceKind::kAddress:
      value = moved;
      return true;
    case ReferenceKind::kRelative: {
      const std::optional<std::uint32_t> at = new_.rvaOf(newOffset, hints.fresh);
      if (!at) return false;
      value = static_cast<std::uint32_t>(moved - (*at + 4));
      return true;
    }
  }
  return false;
}

template <typename Visit>
void ReferencePredictor::visitPredictions(const CopiedStretch& stretch, std::uint32_t from, std::size_t size,
                                          Visit&& visit) const {
  const std::uint64_t begin = std::uint64_t{stretch.oldStart} + from;
  const std::uint64_t end = begin + size;
  const std::uint64_t stretchEnd = std::uint64_t{stretch.oldStart} + stretch.length;
  // References are disjoint and at most 8 bytes wide: one starting 7 bytes
  // before `begin` is the earliest that can reach into it.
  const std::uint64_t firstStart = begin < 7 ? 0 : begin - 7;
  const std::size_t count = references_.waitUntilSettled(end);
  std::size_t next = references_.firstFrom(std::max<std::uint64_t>(firstStart, stretch.oldStart), count);
  // Most stretches lie in one section of each file: their references' file
  // offsets turn into addresses without a lookup each.
  const SectionHints hints{sectionHoldingBytes(old_, stretch.oldStart, stretch.length),
                           sectionHoldingBytes(new_, stretch.newStart, stretch.length)};
  // Targets lie anywhere in the image, and looking one up in the map waits
  // for memory twice (the block's index, then its pieces): the targets of a
  // batch are read first and what their lookups need is fetched ahead, so
  // that the waits overlap.
  constexpr std::size_t kBatch = 16;
  std::array<Reference, kBatch> batch{};
  std::array<std::uint32_t, kBatch> targets{};
  while (next < count && references_[next].offset() < end) {
    std::size_t found = 0;
    for (; found < kBatch && next < count && references_[next].offset() < end; ++next) {
      const Reference reference = references_[next];
      const std::uint64_t start = reference.offset(), stop = start + reference.width();
      if (stop <= begin || start < stretch.oldStart || stop > stretchEnd) continue;
      const std::optional<std::uint32_t> target = referenceTarget(old_, oldFile_, reference, hints.old);
      if (!target) continue;
      __builtin_prefetch(&firstPieceOfBlock_[*target >> blockShift_]);
      batch[found] = reference;
      targets[found++] = *target;
    }
    for (std::size_t i = 0; i < found; ++i) {
      const MapPiece* pieces = &map_[firstPieceOfBlock_[targets[i] >> blockShift_]];
      __builtin_prefetch(pieces);
      __builtin_prefetch(pieces + 8);
    }
    for (std::size_t i = 0; i < found; ++i) {
      const std::uint64_t start = batch[i].offset();
      const std::uint32_t newOffset = static_cast<std::uint32_t>(stretch.newStart + (start - stretch.oldStart));
      std::uint64_t value = 0;
      if (predictValue(batch[i], targets[i], newOffset, hints, value)) visit(start, batch[i].width(), value);
    }
  }
}

void ReferencePredictor::predict(const CopiedStretch& stretch, std::uint32_t from,
                                 std::span<unsigned char> bytes) const {
  const std::uint64_t begin = std::uint64_t{stretch.oldStart} + from, end = begin + bytes.size();
  visitPredictions(stretch, from, bytes.size(), [&](std::uint64_t start, std::uint32_t width, std::uint64_t value) {
    if (start >= begin && start + width <= end) {
      if (width == 8) {
        writeU64(&bytes[start - begin], value);
      } else {
        writeU32(&bytes[start - begin], static_cast<std::uint32_t>(value));
      }
      return;
    }
    for (std::uint64_t at = std::max(start, begin); at < std::min(start + width, end); ++at) {
      bytes[at - begin] = static_cast<unsigned char>(value >> (8 * (at - start)));
    }
  });
}

void ReferencePredictor::addCorrections(const CopiedStretch& stretch, std::uint32_t from,
                                        std::span<unsigned char> sums) const {
  const std::uint64_t begin = std::uint64_t{stretch.oldStart} + from, end = begin + sums.size();
  visitPredictions(stretch, from, sums.size(), [&](std::uint64_t start, std::uint32_t width, std::uint64_t value) {
    if (start >= begin && start + width <= end) {
      // The whole operand at once: its bytes' sums plus the predicted minus the old.
      unsigned char* at = &sums[start - begin];
      if (width == 8) {
        writeU64(at, addBytes(readU64(at), subtractBytes(value, readU64(&oldFile_[start]))));
      } else {
        const std::uint64_t correction = subtractBytes(value, readU32(&oldFile_[start]));
        writeU32(at, static_cast<std::uint32_t>(addBytes(readU32(at), correction)));
      }
      return;
    }
    for (std::uint64_t at = std::max(start, begin); at < std::min(start + width, end); ++at) {
      const auto predicted = static_cast<unsigned char>(value >> (8 * (at - start)));
      sums[at - begin] = static_cast<unsigned char>(sums[at - begin] + predicted - oldFile_[at]);
    }
  });
}

}  // namespace ulvenor::boot
