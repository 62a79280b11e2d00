// The releases a channel carried before, read back from the tree to make
// deltas from their files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "release/release_manifest.h"

namespace ulvenor::boot::publish {

struct EarlierRelease {
  std::string version;
  std::string signedText;  // the manifest document as the tree serves it
  ReleaseManifest manifest;
};

// The verified manifests for `platform` of the versions `replaced` (a channel
// payload) names, its current version first and then its "history", newest
// first, skipping `newVersion`; at most `count`. A version without a readable,
// verifying manifest for the platform is skipped with a note on standard error.
std::vector<EarlierRelease> earlierManifests(const std::filesystem::path& tree, const Json& replaced,
                                              const std::string& newVersion, const std::string& platform,
                                              unsigned count, const std::string& publicKeyPem);

}  // namespace ulvenor::boot::publish
