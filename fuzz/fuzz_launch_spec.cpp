// The launch section over any JSON value, and launch values as raw text.
#include "base/json_read.h"
#include "fuzz/fuzz_support.h"
#include "release/launch_spec.h"

using namespace ulvenor::boot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::asText(data + 1, size - 1);
  // The first byte selects the mode: bit 0 checks a raw value, with bit 1 as the flag, and
  // otherwise the text is parsed as JSON. So 3 passes true, 1 passes false and 2 takes the JSON
  // path.
  if (data[0] & 1) {
    fuzz::expectOnlyErrors([&] { checkLaunchValue(text, (data[0] & 2) != 0); });
    return 0;
  }
  Json json;
  if (!fuzz::parseValue(text, json)) return 0;
  fuzz::expectOnlyErrors([&] {
    const LaunchSpec spec = parseLaunchSpec(json);
    fuzz::check(spec.raw == json, "raw launch value");
    for (const auto& [name, value] : spec.env) fuzz::check(isEnvName(name), "env name");
    for (const auto& [name, paths] : spec.prependPaths) {
      fuzz::check(isEnvName(name), "path list name");
      // The emptiness test must come first, since path[0] is then a real character.
      for (const auto& path : paths) fuzz::check(!path.empty() && path[0] == '{', "launch path placeholder");
    }
  });
  return 0;
}
