/*
 * Walks the replaced channel's history and collects manifests that verify and parse, so that a bad
 * one costs only the deltas from that version and does not stop the publish.
 */
#include "tools/publish/earlier_releases.h"

#include <cstdio>

#include "platform/files.h"
#include "platform/path_safety.h"
#include "platform/text.h"
#include "tools/publish/channel_history.h"
#include "tools/publish/release_documents.h"
#include "tools/publish/warning.h"

namespace ulvenor::boot::publish {
namespace fs = std::filesystem;

std::vector<EarlierRelease> earlierManifests(const fs::path& tree, const Json& replaced,
                                              const std::string& newVersion, const std::string& platform,
                                              unsigned count, const std::string& publicKeyPem) {
  constexpr std::uint64_t kManifestLimit = 64ull << 20;
  std::vector<EarlierRelease> manifests;
  for (const auto& version : historyAfter(replaced, newVersion)) {
    // Counts manifests kept, not versions looked at, so a skipped version lets an older one take
    // its place.
    if (manifests.size() >= count) break;
    // The version becomes part of a path below, so a name that fails this check never reaches the
    // file system.
    if (!isSafeName(version)) continue;
    const fs::path path = tree / pathFromUtf8(manifestRelativePath(version, platform));
    std::error_code error;
    if (!fs::exists(path, error)) continue;
    try {
      std::string text = readFile(path, kManifestLimit);
      std::string payload = openEnvelope(text, "release manifest", publicKeyPem);
      // Moving text is fine here because the manifest is parsed from payload, a separate string.
      manifests.push_back({version, std::move(text), parseReleaseManifest(payload, version, platform)});
    } catch (const std::exception& failure) {
      printWarning("no deltas from " + version + ": " + failure.what());
    }
  }
  return manifests;
}

}  // namespace ulvenor::boot::publish
