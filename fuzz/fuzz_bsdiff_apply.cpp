// "bsdiff" deltas applied to a reference into an output of a declared size.
#include "base/cancel_token.h"
#include "fuzz/decoder_input.h"
#include "fuzz/fuzz_support.h"
#include "codec/object_decoding.h"

using namespace ulvenor::boot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::DecoderInput input;
  if (!fuzz::splitDecoderInput(data, size, input)) return 0;
  std::vector<unsigned char> out(input.outputSize);
  CancelToken cancel;
  fuzz::expectOnlyErrors([&] { applyBsdiffInto(input.encoded, input.reference, out, cancel); });
  return 0;
}
