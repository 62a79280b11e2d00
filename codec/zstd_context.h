// An owned Zstandard decompression context, shared by the decoders of
// compressed objects and of delta streams.
#pragma once

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <memory>
#include <string>

namespace ulvenor::boot {

struct ZstdContextFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
using ZstdContext = std::unique_ptr<ZSTD_DCtx, ZstdContextFree>;

// A context that refuses frames whose window exceeds 2^windowLogMax bytes.
// With stableOutput, frames are decoded straight into the caller's output
// buffer, which then must hold all of them. Throws Error when the library
// cannot allocate or refuses a parameter.
ZstdContext makeZstdContext(int windowLogMax, bool stableOutput);

// The library's words for a result of one of its calls that is an error.
std::string zstdErrorText(std::size_t result);

}  // namespace ulvenor::boot
