#include "codec/reference_prediction.h"

#include <algorithm>

#include "codec/little_endian.h"

namespace ulvenor::boot {

namespace {

// The pieces of old file bytes that `stretches` cover, each taken by the
// longest stretch covering it (the earliest of equal ones): long stretches
// are the reliable alignments, short ones often bridge a change. A sweep over
// the old file with the covering stretches in a heap: about 20 bytes a
// stretch at most, where a tree of painted pieces took some 64.
std::vector<CopiedStretch> longestCover(const std::vector<CopiedStretch>& stretches) {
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
  std::vector<CopiedStretch> pieces;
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
    if (!pieces.empty() && lastOwner == owner && std::uint64_t{pieces.back().oldStart} + pieces.back().length == at) {
      pieces.back().length += static_cast<std::uint32_t>(until - at);
    } else {
      pieces.push_back({static_cast<std::uint32_t>(at), newStart, static_cast<std::uint32_t>(until - at)});
      lastOwner = owner;
    }
    at = until;
  }
  return pieces;
}

// For each block of 2^kBlockShift bytes of a file of `fileSize` bytes, and
// one past the last, the index of the first of `pieces` that ends after the
// block's start.
std::vector<std::uint32_t> blockIndex(const std::vector<CopiedStretch>& pieces, std::uint64_t fileSize) {
  const std::uint64_t blocks = (fileSize >> ReferencePredictor::kBlockShift) + 2;
  std::vector<std::uint32_t> index(blocks);
  std::size_t piece = 0;
  for (std::uint64_t block = 0; block < blocks; ++block) {
    const std::uint64_t start = block << ReferencePredictor::kBlockShift;
    while (piece < pieces.size() && std::uint64_t{pieces[piece].oldStart} + pieces[piece].length <= start) ++piece;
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
                                       const PeImage& newLayout, std::vector<CopiedStretch> stretches)
    : old_(oldImage),
      oldFile_(oldFile),
      new_(newLayout),
      references_(findReferences(oldImage, oldFile)),
      pieces_(longestCover(stretches)),
      firstPieceOfBlock_(blockIndex(pieces_, oldFile.size())) {}

std::optional<std::uint32_t> ReferencePredictor::mapAddress(std::uint32_t rva) const {
  if (const std::optional<std::uint32_t> offset = old_.offsetOf(rva)) {
    // Only pieces from the first one reaching into the offset's block to the
    // first one reaching past it can hold the offset.
    const std::size_t block = *offset >> kBlockShift;
    if (block + 1 >= firstPieceOfBlock_.size()) return std::nullopt;
    const auto first = pieces_.begin() + firstPieceOfBlock_[block];
    const auto last = pieces_.begin() + std::min<std::size_t>(firstPieceOfBlock_[block + 1] + 1, pieces_.size());
    auto after = std::upper_bound(first, last, *offset,
                                  [](std::uint32_t value, const MappedPiece& p) { return value < p.oldStart; });
    if (after == first) return std::nullopt;
    const MappedPiece& piece = *(after - 1);
    const std::uint32_t inside = *offset - piece.oldStart;
    if (inside >= piece.length) return std::nullopt;
    return new_.rvaOf(piece.newStart + inside);
  }
  const PeSection* section = old_.sectionAt(rva);
  if (section == nullptr) return std::nullopt;
  const std::size_t index = static_cast<std::size_t>(section - old_.sections.data());
  if (index >= new_.sections.size()) return std::nullopt;
  const PeSection& moved = new_.sections[index];
  const std::uint32_t inside = rva - section->virtualAddress;
  if (inside >= moved.virtualSize) return std::nullopt;
  return moved.virtualAddress + inside;
}

std::optional<std::uint64_t> ReferencePredictor::predictedValue(Reference reference, std::uint32_t newOffset,
                                                                const SectionHints& hints) const {
  const std::optional<std::uint32_t> target = referenceTarget(old_, oldFile_, reference, hints.old);
  if (!target) return std::nullopt;
  const std::optional<std::uint32_t> moved = mapAddress(*target);
  if (!moved) return std::nullopt;
  switch (reference.kind()) {
    case ReferenceKind::kAbsolute:
      return new_.imageBase + *moved;
    case ReferenceKind::kAddress:
      return *moved;
    case ReferenceKind::kRelative: {
      const std::optional<std::uint32_t> at = new_.rvaOf(newOffset, hints.fresh);
      if (!at) return std::nullopt;
      return static_cast<std::uint32_t>(*moved - (*at + 4));
    }
  }
  return std::nullopt;
}

void ReferencePredictor::predict(const CopiedStretch& stretch, std::uint32_t from,
                                 std::span<unsigned char> bytes) const {
  const std::uint64_t begin = std::uint64_t{stretch.oldStart} + from;
  const std::uint64_t end = begin + bytes.size();
  const std::uint64_t stretchEnd = std::uint64_t{stretch.oldStart} + stretch.length;
  // References are disjoint and at most 8 bytes wide: one starting 7 bytes
  // before `begin` is the earliest that can reach into it.
  const std::uint64_t firstStart = begin < 7 ? 0 : begin - 7;
  auto it = std::lower_bound(references_.begin(), references_.end(), firstStart,
                             [](Reference r, std::uint64_t offset) { return r.offset() < offset; });
  // Most stretches lie in one section of each file: their references' file
  // offsets turn into addresses without a lookup each.
  const SectionHints hints{sectionHoldingBytes(old_, stretch.oldStart, stretch.length),
                           sectionHoldingBytes(new_, stretch.newStart, stretch.length)};
  for (; it != references_.end() && it->offset() < end; ++it) {
    const std::uint64_t start = it->offset(), stop = start + it->width();
    if (stop <= begin || start < stretch.oldStart || stop > stretchEnd) continue;
    const std::uint32_t newOffset = static_cast<std::uint32_t>(stretch.newStart + (start - stretch.oldStart));
    const std::optional<std::uint64_t> value = predictedValue(*it, newOffset, hints);
    if (!value) continue;
    for (std::uint64_t at = std::max(start, begin); at < std::min(stop, end); ++at) {
      bytes[at - begin] = static_cast<unsigned char>(*value >> (8 * (at - start)));
    }
  }
}

}  // namespace ulvenor::boot
