#include "tools/publish/chunker.h"

#include <array>
#include <bit>
#include <string>

#include "base/error.h"

namespace ulvenor::boot::publish {
namespace {

// A fixed table of 256 pseudo-random words (splitmix64 from a fixed seed):
// changing it changes every cut point, so it never changes.
constexpr std::array<std::uint64_t, 256> makeGearTable() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x756c76656e6f7231ull;
  for (auto& entry : table) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    entry = z ^ (z >> 31);
  }
  return table;
}
constexpr auto kGear = makeGearTable();

// The hash shifts left once per byte, so its top bits depend on the last 64
// bytes; masks take their bits from the top.
std::uint64_t topBits(unsigned count) { return count == 0 ? 0 : ~0ull << (64 - count); }

}  // namespace

void checkChunkSizes(const ChunkSizes& sizes) {
  constexpr std::size_t kLargestChunk = 64u << 20;
  if (sizes.minimum < 64 || sizes.minimum >= sizes.average || sizes.average >= sizes.maximum ||
      sizes.maximum > kLargestChunk || !std::has_single_bit(sizes.average)) {
    throw Error("chunk sizes must satisfy 64 <= minimum < average < maximum <= 64 MiB with a "
                "power-of-two average (got " + std::to_string(sizes.minimum) + ", " +
                std::to_string(sizes.average) + ", " + std::to_string(sizes.maximum) + ")");
  }
}

Chunker::Chunker(const ChunkSizes& sizes) : sizes_(sizes) {
  checkChunkSizes(sizes);
  const unsigned bits = static_cast<unsigned>(std::countr_zero(sizes.average));
  // Normalisation level 2: two bits stricter before the average, two looser after.
  strictMask_ = topBits(bits + 2);
  looseMask_ = topBits(bits > 2 ? bits - 2 : 1);
}

std::size_t Chunker::cut(const std::uint8_t* data, std::size_t length) const {
  if (length <= sizes_.minimum) return length;
  const std::size_t end = length < sizes_.maximum ? length : sizes_.maximum;
  const std::size_t normal = end < sizes_.average ? end : sizes_.average;
  std::uint64_t hash = 0;
  std::size_t i = sizes_.minimum;
  for (; i < normal; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & strictMask_) == 0) return i + 1;
  }
  for (; i < end; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & looseMask_) == 0) return i + 1;
  }
  return end;
}

std::vector<std::size_t> chunkLengths(const Chunker& chunker, std::string_view bytes) {
  std::vector<std::size_t> lengths;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    std::size_t length = chunker.cut(data + offset, bytes.size() - offset);
    lengths.push_back(length);
    offset += length;
  }
  return lengths;
}

}  // namespace ulvenor::boot::publish
