// Zstandard decoding of compressed objects and "zstd-patch" deltas into an
// output of a declared size, with or without a reference.
#include "base/cancel_token.h"
#include "fuzz/decoder_input.h"
#include "fuzz/fuzz_support.h"
#include "transfer/object_decoding.h"

using namespace ulvenor::boot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::DecoderInput input;
  if (!fuzz::splitDecoderInput(data, size, input)) return 0;
  // Only an exact, complete decode may return; the sanitizers watch every
  // write stay inside the output.
  std::vector<unsigned char> out(input.outputSize);
  CancelToken cancel;
  fuzz::expectOnlyErrors([&] { decodeZstdInto(input.encoded, input.reference, out, cancel); });
  return 0;
}
