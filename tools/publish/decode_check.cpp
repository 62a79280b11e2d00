/*
 * Runs a decoder into a buffer of the expected size and compares the SHA-256 of the result with
 * the expected digest. Both public checks share one template and differ only in the decoder call
 * they pass as a lambda.
 */
#include "tools/publish/decode_check.h"

#include <vector>

#include "base/cancel_token.h"
#include "codec/object_decoding.h"
#include "release/digest.h"

namespace ulvenor::boot::publish {
namespace {

template <typename Decode>
bool decodesTo(std::uint64_t size, const std::string& sha256, std::string* why, Decode&& decode) {
  try {
    // Allocated inside the try, so a size that cannot be allocated also ends as false with a
    // reason.
    std::vector<unsigned char> out(size);
    // The decoders require a token; nothing cancels this one, so decoding runs to its end or
    // throws.
    const CancelToken never;
    decode(std::span<unsigned char>(out), never);
    if (sha256Hex({reinterpret_cast<const char*>(out.data()), out.size()}) == sha256) return true;
    if (why) *why = "decodes to other bytes";
  } catch (const std::exception& failure) {
    if (why) *why = failure.what();
  }
  return false;
}

}  // namespace

bool zstdDecodesTo(Bytes encoded, Bytes prefix, std::uint64_t size, const std::string& sha256, std::string* why) {
  return decodesTo(size, sha256, why, [&](std::span<unsigned char> out, const CancelToken& cancel) {
    decodeZstdInto(encoded, prefix, out, cancel);
  });
}

bool deltaDecodesTo(DeltaMethod method, Bytes encoded, Bytes reference, std::uint64_t size,
                    const std::string& sha256, std::string* why) {
  return decodesTo(size, sha256, why, [&](std::span<unsigned char> out, const CancelToken& cancel) {
    applyDeltaInto(method, encoded, reference, out, cancel);
  });
}

}  // namespace ulvenor::boot::publish
