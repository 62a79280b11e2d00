// Zstandard compression of whole buffers, as the publishing tool stores it.
#pragma once

#include <span>
#include <string>

#include "codec/zstd_layout.h"

namespace ulvenor::boot::publish {

using Bytes = std::span<const unsigned char>;

// The smallest window log (10..kZstdWindowLogMax) whose window covers `size` bytes.
unsigned windowLogCovering(std::uint64_t size);

// One Zstandard frame of `bytes` at `level` with long-distance matching, its
// window covering `prefix` plus `bytes` but at most 2^maxWindowLog. A
// non-empty `prefix` is referenced as raw content (a "zstd-patch" delta);
// decoding needs the same prefix. Throws Error naming zstd's reason, or
// std::bad_alloc when zstd runs out of memory.
std::string zstdCompress(Bytes bytes, Bytes prefix, int level, unsigned maxWindowLog = kZstdWindowLogMax);

inline Bytes asBytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace ulvenor::boot::publish
