// The envelope reader over arbitrary text. Seeds are validly signed envelopes,
// so mutations of members other than payload and signature reach the verifier.
#include "fuzz/fuzz_support.h"
#include "release/envelope.h"

using namespace ulvenor::boot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::expectOnlyErrors([&] { verifyEnvelope(fuzz::asText(data, size), "release channel stable"); });
  return 0;
}
