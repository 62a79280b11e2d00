#include "codec/reference_prediction.h"

#include <algorithm>
#include <iterator>
#include <map>

namespace ulvenor::boot {

namespace {

// The pieces of old file bytes that `stretches` cover, each taken by the
// longest stretch covering it (the earliest of equal ones): long stretches
// are the reliable alignments, short ones often bridge a change.
std::vector<CopiedStretch> longestCover(std::vector<CopiedStretch> stretches) {
  std::vector<std::uint32_t> order(stretches.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return stretches[a].length > stretches[b].length; });
  std::map<std::uint32_t, CopiedStretch> painted;  // by oldStart, disjoint
  for (std::uint32_t index : order) {
    const CopiedStretch& stretch = stretches[index];
    std::uint64_t at = stretch.oldStart;
    const std::uint64_t end = at + stretch.length;
    auto next = painted.upper_bound(static_cast<std::uint32_t>(at));
    if (next != painted.begin()) {
      const CopiedStretch& before = std::prev(next)->second;
      at = std::max<std::uint64_t>(at, std::uint64_t{before.oldStart} + before.length);
    }
    while (at < end) {
      const std::uint64_t gapEnd = next == painted.end() ? end : std::min<std::uint64_t>(end, next->first);
      if (gapEnd > at) {
        const std::uint32_t start = static_cast<std::uint32_t>(at);
        painted.emplace_hint(next, start,
                             CopiedStretch{start, static_cast<std::uint32_t>(stretch.newStart + (at - stretch.oldStart)),
                                           static_cast<std::uint32_t>(gapEnd - at)});
      }
      if (next == painted.end()) break;
      at = std::uint64_t{next->first} + next->second.length;
      ++next;
    }
  }
  std::vector<CopiedStretch> pieces;
  pieces.reserve(painted.size());
  for (const auto& [start, piece] : painted) pieces.push_back(piece);
  return pieces;
}

}  // namespace

ReferencePredictor::ReferencePredictor(const PeImage& oldImage, std::span<const unsigned char> oldFile,
                                       const PeImage& newLayout, std::vector<CopiedStretch> stretches)
    : old_(oldImage),
      oldFile_(oldFile),
      new_(newLayout),
      references_(findReferences(oldImage, oldFile)),
      pieces_(longestCover(std::move(stretches))) {}

std::optional<std::uint32_t> ReferencePredictor::mapAddress(std::uint32_t rva) const {
  if (const std::optional<std::uint32_t> offset = old_.offsetOf(rva)) {
    auto after = std::upper_bound(pieces_.begin(), pieces_.end(), *offset,
                                  [](std::uint32_t value, const MappedPiece& p) { return value < p.oldStart; });
    if (after == pieces_.begin()) return std::nullopt;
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

std::optional<std::uint64_t> ReferencePredictor::predictedValue(Reference reference, std::uint32_t newOffset) const {
  const std::optional<std::uint32_t> target = referenceTarget(old_, oldFile_, reference);
  if (!target) return std::nullopt;
  const std::optional<std::uint32_t> moved = mapAddress(*target);
  if (!moved) return std::nullopt;
  switch (reference.kind()) {
    case ReferenceKind::kAbsolute:
      return new_.imageBase + *moved;
    case ReferenceKind::kAddress:
      return *moved;
    case ReferenceKind::kRelative: {
      const std::optional<std::uint32_t> at = new_.rvaOf(newOffset);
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
  for (; it != references_.end() && it->offset() < end; ++it) {
    const std::uint64_t start = it->offset(), stop = start + it->width();
    if (stop <= begin || start < stretch.oldStart || stop > stretchEnd) continue;
    const std::uint32_t newOffset = static_cast<std::uint32_t>(stretch.newStart + (start - stretch.oldStart));
    const std::optional<std::uint64_t> value = predictedValue(*it, newOffset);
    if (!value) continue;
    for (std::uint64_t at = std::max(start, begin); at < std::min(stop, end); ++at) {
      bytes[at - begin] = static_cast<unsigned char>(*value >> (8 * (at - start)));
    }
  }
}

}  // namespace ulvenor::boot
