// Base64 decoding of arbitrary text, and the encoder's round trip.
#include "base/base64.h"
#include "fuzz/fuzz_support.h"

using namespace ulvenor::boot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  fuzz::expectOnlyErrors([&] {
    const std::string bytes = decodeBase64(text, "payload");
    // Four characters carry at most three bytes, and the integer division drops an incomplete
    // group: 7 characters allow 3 bytes.
    fuzz::check(bytes.size() <= size / 4 * 3, "decoded length");
  });
  const std::string encoded = encodeBase64(text);
  fuzz::check(encoded.size() % 4 == 0, "padding");
  // Runs outside expectOnlyErrors, so an exception from decoding the encoder's own text ends the
  // run.
  fuzz::check(decodeBase64(encoded, "round trip") == text, "round trip");
  return 0;
}
