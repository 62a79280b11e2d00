// How a release's objects are also stored encoded: Zstandard-compressed, and
// as deltas from the files of earlier releases on the channel.
#pragma once

#include <cstdint>

namespace ulvenor::boot::publish {

inline constexpr int kDefaultZstdLevel = 19;
inline constexpr unsigned kDefaultDeltaVersions = 2;
inline constexpr std::uint64_t kDefaultDeltaMaxSize = 512ull << 20;

// Half of the machine's physical memory (2 GiB when the system does not say).
std::uint64_t defaultMemoryBudget();

struct EncodingOptions {
  bool compress = true;           // false: no compressed objects and no deltas
  int zstdLevel = kDefaultZstdLevel;  // 1..22, for compressed objects and deltas
  unsigned deltaVersions = kDefaultDeltaVersions;  // earlier versions to make deltas from; 0: none
  std::uint64_t deltaMaxSize = kDefaultDeltaMaxSize;  // no delta for an old or new file larger than this
  std::uint64_t memoryBudget = defaultMemoryBudget();  // what the delta jobs running at once may hold
  bool packs = true;  // false: no packs of small objects
};

}  // namespace ulvenor::boot::publish
