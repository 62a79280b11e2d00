/*
 * Creates a decompression context and applies its settings before handing it out, turning the
 * library's error codes into Error.
 */
#include "codec/zstd_context.h"

#include "base/error.h"

namespace ulvenor::boot {

ZstdContext makeZstdContext(int windowLogMax, bool stableOutput) {
  ZstdContext context(ZSTD_createDCtx());
  if (!context) throw Error("cannot start decompression: out of memory");
  auto check = [](std::size_t result) {
    // The context already has its owner here, so throwing also frees it.
    if (ZSTD_isError(result)) throw Error("cannot start decompression: " + zstdErrorText(result));
  };
  check(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, windowLogMax));
  if (stableOutput) check(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_stableOutBuffer, 1));
  return context;
}

std::string zstdErrorText(std::size_t result) { return ZSTD_getErrorName(result); }

}  // namespace ulvenor::boot
