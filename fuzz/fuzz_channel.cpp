// The channel payload parser, fed directly: signatures would stop every mutation.
#include "fuzz/fuzz_support.h"
#include "platform/path_safety.h"
#include "release/channel_release.h"
#include "release/digest.h"

using namespace ulvenor::boot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A payload the parser rejects leaves the lambda at once, so the checks below apply only to
  // releases it accepted.
  fuzz::expectOnlyErrors([&] {
    const ChannelRelease release = parseChannelRelease(fuzz::asText(data, size), "stable");
    fuzz::check(release.channel == "stable", "channel name");
    fuzz::check(isSafeName(release.version), "channel version");
    for (const auto& [platform, ref] : release.platforms) {
      // Searching backwards from position 0 can match only at the start, so the prefix further
      // inside the path fails.
      fuzz::check(ref.manifest.rfind("manifests/", 0) == 0, "manifest prefix");
      fuzz::check(isDigestText(ref.sha256), "manifest digest");
    }
  });
  return 0;
}
