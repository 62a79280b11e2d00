// Zstandard decoding of compressed objects and "zstd-patch" deltas into an
// output of a declared size, with or without a reference.
#include <zstd.h>

#include "base/cancel_token.h"
#include "fuzz/decoder_input.h"
#include "fuzz/fuzz_support.h"
#include "codec/object_decoding.h"

using namespace ulvenor::boot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::DecoderInput input;
  if (!fuzz::splitDecoderInput(data, size, input)) return 0;
  // The sanitizers watch every write stay inside the output.
  std::vector<unsigned char> out(input.outputSize);
  CancelToken cancel;
  bool decoded = false;
  fuzz::expectOnlyErrors([&] {
    decodeZstdInto(input.encoded, input.reference, out, cancel);
    decoded = true;
  });
  // Whatever the streaming decoder accepts without a reference, the
  // library's one-shot decoder reads as the same bytes of the same size.
  if (decoded && input.reference.empty()) {
    std::vector<unsigned char> again(out.size());
    std::size_t length = ZSTD_decompress(again.data(), again.size(), input.encoded.data(), input.encoded.size());
    fuzz::check(!ZSTD_isError(length) && length == out.size() && again == out, "agrees with one-shot decoding");
  }
  return 0;
}
