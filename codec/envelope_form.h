// Encoded forms of a signed release document: one Zstandard frame of the
// envelope's packed parts (release/envelope_parts.h), on its own or with an
// older document's payload as the frame's prefix (a delta). Decoding gives
// back the parts, which rebuild the envelope text in its one written form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/cancel_token.h"

namespace ulvenor::boot {

// The envelope text that `encoded` rebuilds; `prefix` is the older payload a
// delta was made against, empty for a compressed form. The frame must
// declare how many bytes it decodes to, at most `limit`, so that nothing is
// allocated beyond what the caller allows. The result is not verified: the
// caller compares it with what vouches for the document. Throws Error
// ("encoded document declares no size", "encoded document is larger than
// expected", the decoder's "compressed data ..." messages, "packed envelope
// is malformed", or the rebuilt envelope's own), Cancelled.
std::string rebuildEnvelope(std::span<const unsigned char> encoded, std::string_view prefix,
                            std::uint64_t limit, const CancelToken& cancel);

}  // namespace ulvenor::boot
