#include "tools/publish/zstd_memory.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <memory>

namespace ulvenor::boot::publish {
namespace {

struct ParamsFree {
  void operator()(ZSTD_CCtx_params* params) const { ZSTD_freeCCtxParams(params); }
};

// What a level-19 context with a 2^27 window holds, for when the library
// cannot answer: more than any level up to 19 needs.
constexpr std::uint64_t kFallback = 256ull << 20;

// zstd derives the long-distance parameters from the window when they are
// left unset (a table of 2^(windowLog - 7) entries, matches of at least 64
// bytes); its estimate only counts what is set, so they are set as it would.
constexpr unsigned kLdmHashRateLog = 7;
constexpr int kLdmMinMatch = 64;

}  // namespace

std::uint64_t zstdContextMemory(int level, unsigned windowLog) {
  std::unique_ptr<ZSTD_CCtx_params, ParamsFree> params(ZSTD_createCCtxParams());
  if (!params) return kFallback;
  const unsigned ldmHashLog = std::max<unsigned>(ZSTD_HASHLOG_MIN, windowLog - kLdmHashRateLog);
  const bool set = !ZSTD_isError(ZSTD_CCtxParams_setParameter(params.get(), ZSTD_c_compressionLevel, level)) &&
                   !ZSTD_isError(ZSTD_CCtxParams_setParameter(params.get(), ZSTD_c_enableLongDistanceMatching, 1)) &&
                   !ZSTD_isError(ZSTD_CCtxParams_setParameter(params.get(), ZSTD_c_windowLog, static_cast<int>(windowLog))) &&
                   !ZSTD_isError(ZSTD_CCtxParams_setParameter(params.get(), ZSTD_c_ldmHashLog, static_cast<int>(ldmHashLog))) &&
                   !ZSTD_isError(ZSTD_CCtxParams_setParameter(params.get(), ZSTD_c_ldmHashRateLog,
                                                              static_cast<int>(kLdmHashRateLog))) &&
                   !ZSTD_isError(ZSTD_CCtxParams_setParameter(params.get(), ZSTD_c_ldmMinMatch, kLdmMinMatch));
  const std::size_t size = set ? ZSTD_estimateCCtxSize_usingCCtxParams(params.get()) : 0;
  if (!set || ZSTD_isError(size)) return kFallback;
  return size;
}

}  // namespace ulvenor::boot::publish
