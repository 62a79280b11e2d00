/*
 * Compresses a buffer into one zstd frame, optionally against an old file as prefix. The window is
 * sized to span prefix and input together, then capped by the caller's limit, and zstd's result
 * codes become exceptions through check().
 */
#include "tools/publish/zstd_compression.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <new>

#include "base/error.h"

namespace ulvenor::boot::publish {
namespace {

struct ContextFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// Running out of memory is std::bad_alloc, as anywhere else in the tool.
void check(std::size_t result, const char* what) {
  // Tested first, because the general error test below would also match it.
  if (ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation) throw std::bad_alloc();
  if (ZSTD_isError(result)) throw Error(std::string("zstd cannot ") + what + ": " + ZSTD_getErrorName(result));
}

}  // namespace

unsigned windowLogCovering(std::uint64_t size) {
  // 1024 bytes or fewer give 10; 1500 bytes give 11, as 2^11 is 2048.
  unsigned log = 10;
  while (log < kZstdWindowLogMax && (std::uint64_t{1} << log) < size) ++log;
  return log;
}

std::string zstdCompress(Bytes bytes, Bytes prefix, int level, unsigned maxWindowLog) {
  std::unique_ptr<ZSTD_CCtx, ContextFree> context(ZSTD_createCCtx());
  if (!context) throw std::bad_alloc();
  ZSTD_CCtx* cctx = context.get();
  const unsigned windowLog = std::min(windowLogCovering(prefix.size() + bytes.size()), maxWindowLog);
  check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level), "set the level");
  check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1), "enable long-distance matching");
  check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, static_cast<int>(windowLog)), "set the window");
  check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0), "set the checksum flag");
  check(ZSTD_CCtx_setPledgedSrcSize(cctx, bytes.size()), "set the size");
  // zstd keeps a pointer to the prefix, so its bytes must stay valid until the compression below
  // is done.
  if (!prefix.empty()) check(ZSTD_CCtx_refPrefix(cctx, prefix.data(), prefix.size()), "reference the old file");
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t written = ZSTD_compress2(cctx, out.data(), out.size(), bytes.data(), bytes.size());
  // Must precede the resize: a failed call returns an error code, not a length.
  check(written, "compress");
  out.resize(written);
  return out;
}

}  // namespace ulvenor::boot::publish
