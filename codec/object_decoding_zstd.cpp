// Compressed objects and "zstd-patch" deltas: Zstandard frames decoded
// straight into the caller's (mapped) output, so no window buffer is
// allocated whatever window the frames declare.
#include <zstd_errors.h>

#include <algorithm>

#include "base/error.h"
#include "codec/object_decoding.h"
#include "codec/zstd_context.h"
#include "codec/zstd_layout.h"

namespace ulvenor::boot {
namespace {

constexpr std::size_t kInputSlice = 1u << 20;

[[noreturn]] void failDamaged(const std::string& reason) { throw Error("compressed data is damaged: " + reason); }
[[noreturn]] void failSize() { throw Error("compressed data does not decode to the declared size"); }

// One call of the decoder. frameHint becomes 0 when a frame just ended.
// Throws when the frames are damaged or want to write past the output.
void decodeStep(ZSTD_DCtx* context, ZSTD_outBuffer& output, ZSTD_inBuffer& input, std::size_t& frameHint) {
  std::size_t consumedBefore = input.pos;
  std::size_t writtenBefore = output.pos;
  std::size_t result = ZSTD_decompressStream(context, &output, &input);
  if (ZSTD_isError(result)) {
    ZSTD_ErrorCode code = ZSTD_getErrorCode(result);
    if (code == ZSTD_error_dstSize_tooSmall || code == ZSTD_error_noForwardProgress_destFull) failSize();
    failDamaged(zstdErrorText(result));
  }
  frameHint = result;
  if (input.pos == consumedBefore && output.pos == writtenBefore) {
    if (output.pos == output.size) failSize();
    failDamaged("the decoder made no progress");
  }
}

}  // namespace

void decodeZstdInto(std::span<const unsigned char> encoded, std::span<const unsigned char> prefix,
                    std::span<unsigned char> out, const CancelToken& cancel) {
  if (encoded.empty()) failDamaged("it holds no frame");
  ZstdContext context = makeZstdContext(kZstdWindowLogMax, true);
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  std::size_t frameHint = 0;  // 0 between frames
  for (std::size_t offset = 0; offset < encoded.size();) {
    cancel.throwIfCancelled();
    std::size_t slice = std::min(kInputSlice, encoded.size() - offset);
    ZSTD_inBuffer input{encoded.data() + offset, slice, 0};
    while (input.pos < input.size) {
      // The library forgets a prefix at the end of each frame.
      if (frameHint == 0 && !prefix.empty()) {
        std::size_t result = ZSTD_DCtx_refPrefix(context.get(), prefix.data(), prefix.size());
        if (ZSTD_isError(result)) failDamaged(zstdErrorText(result));
      }
      decodeStep(context.get(), output, input, frameHint);
    }
    offset += slice;
  }
  if (frameHint != 0) {
    if (output.pos == output.size) failSize();
    failDamaged("it ends inside a frame");
  }
  if (output.pos != output.size) failSize();
}

}  // namespace ulvenor::boot
