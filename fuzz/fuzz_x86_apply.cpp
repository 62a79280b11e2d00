// "x86-64" deltas applied to a reference program into an output of a
// declared size.
#include "base/cancel_token.h"
#include "codec/object_decoding.h"
#include "fuzz/decoder_input.h"
#include "fuzz/fuzz_support.h"

using namespace ulvenor::boot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::DecoderInput input;
  if (!fuzz::splitDecoderInput(data, size, input)) return 0;
  std::vector<unsigned char> out(input.outputSize);
  CancelToken cancel;
  fuzz::expectOnlyErrors([&] { applyX86Into(input.encoded, input.reference, out, cancel); });
  return 0;
}
