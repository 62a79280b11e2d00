// Compressed objects and "zstd-patch" deltas are plain Zstandard frames; a
// "zstd-patch" delta's frames reference the old file as a raw-content prefix.
// This is what the publishing tool and the decoder agree on beyond that.
#pragma once

namespace ulvenor::boot {

// The largest window log a frame may declare: the publishing tool covers
// old plus new file up to this, and the decoder refuses more.
inline constexpr unsigned kZstdWindowLogMax = 31;

}  // namespace ulvenor::boot
