// Content-defined chunking: a rolling gear hash with normalised cut points, so
// an edit moves only the chunk boundaries near it and unchanged stretches of a
// file keep producing the same objects from release to release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ulvenor::boot::publish {

// Every object is one HTTPS request, so a fresh install pays a round trip per
// chunk: 1 MiB on average keeps that small next to the bytes themselves.
struct ChunkSizes {
  std::size_t minimum = 256 * 1024;
  std::size_t average = 1024 * 1024;
  std::size_t maximum = 4 * 1024 * 1024;
};

// Throws Error unless 64 <= minimum < average < maximum <= 64 MiB and the
// average is a power of two.
void checkChunkSizes(const ChunkSizes& sizes);

class Chunker {
 public:
  explicit Chunker(const ChunkSizes& sizes);

  // Length of the next chunk at the start of `data`. `data` must hold at least
  // `maximum` bytes unless it is the rest of the input.
  std::size_t cut(const std::uint8_t* data, std::size_t length) const;

  const ChunkSizes& sizes() const { return sizes_; }

 private:
  ChunkSizes sizes_;
  std::uint64_t strictMask_;  // before the average: fewer cut points
  std::uint64_t looseMask_;   // after it: more cut points
};

// Lengths of the chunks of a whole byte string, in order.
std::vector<std::size_t> chunkLengths(const Chunker& chunker, std::string_view bytes);

}  // namespace ulvenor::boot::publish
