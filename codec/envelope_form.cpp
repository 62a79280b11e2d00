/*
 * Rebuilds an envelope's text from one Zstandard frame: the size the frame declares sets the
 * buffer, decoding fills it, and the unpacked parts are written out as text.
 */
#include "codec/envelope_form.h"

#include "base/error.h"
#include "codec/object_decoding.h"
#include "codec/zstd_context.h"
#include "release/envelope_parts.h"

namespace ulvenor::boot {

std::string rebuildEnvelope(std::span<const unsigned char> encoded, std::string_view prefix,
                            std::uint64_t limit, const CancelToken& cancel) {
  const unsigned long long declared = ZSTD_getFrameContentSize(encoded.data(), encoded.size());
  // Both sentinels are huge unsigned values, so they are tested before the limit; otherwise they
  // would normally be reported as a document that is too large.
  if (declared == ZSTD_CONTENTSIZE_ERROR) throw Error("compressed data is damaged: it holds no frame");
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) throw Error("encoded document declares no size");
  if (declared > limit) throw Error("encoded document is larger than expected");
  std::string packed(static_cast<std::size_t>(declared), '\0');
  const std::span<const unsigned char> reference(reinterpret_cast<const unsigned char*>(prefix.data()),
                                                 prefix.size());
  decodeZstdInto(encoded, reference, {reinterpret_cast<unsigned char*>(packed.data()), packed.size()}, cancel);
  return envelopeText(unpackParts(packed));
}

}  // namespace ulvenor::boot
