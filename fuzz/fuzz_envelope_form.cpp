// Rebuilding an envelope from an encoded release document: a Zstandard frame
// of the envelope's packed parts, with or without an older payload as the
// frame's prefix. The input is split as the decoder targets split theirs: the
// declared output size is the caller's limit, the reference is the prefix.
#include <zstd.h>

#include <string>
#include <string_view>

#include "base/cancel_token.h"
#include "codec/envelope_form.h"
#include "fuzz/decoder_input.h"
#include "fuzz/fuzz_support.h"
#include "release/envelope_parts.h"

using namespace ulvenor::boot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::DecoderInput input;
  if (!fuzz::splitDecoderInput(data, size, input)) return 0;
  const std::string_view prefix(reinterpret_cast<const char*>(input.reference.data()), input.reference.size());
  CancelToken cancel;
  std::string text;
  bool rebuilt = false;
  fuzz::expectOnlyErrors([&] {
    text = rebuildEnvelope(input.encoded, prefix, input.outputSize, cancel);
    rebuilt = true;
  });
  if (!rebuilt) return 0;
  // What comes out is an envelope in its one written form, within the limit.
  const EnvelopeParts parts = envelopeParts(text, "fuzz input");
  fuzz::check(envelopeText(parts) == text, "the rebuilt envelope is in its written form");
  const std::string packed = packedParts(parts);
  fuzz::check(packed.size() <= input.outputSize, "the packed parts fit the limit");
  // Without a prefix, the library's one-shot decoder reads the same parts.
  if (prefix.empty()) {
    std::string again(packed.size(), '\0');
    const std::size_t length =
        ZSTD_decompress(again.data(), again.size(), input.encoded.data(), input.encoded.size());
    fuzz::check(!ZSTD_isError(length) && length == packed.size() && again == packed,
                "agrees with one-shot decoding");
  }
  return 0;
}
