/*
 * Keeps manifests on disk in their signed form. Loading verifies the envelope again before
 * parsing, so a file altered after storing ends as no manifest.
 */
#include "release/stored_manifest.h"

#include "app/error.h"
#include "log/log.h"
#include "platform/files.h"
#include "release/envelope.h"

namespace ulvenor::boot {

void storeManifest(const Layout& layout, std::string_view platform, std::string_view signedText,
                   std::string_view version) {
  writeFileAtomic(layout.storedManifestPath(version, platform), signedText);
}

std::optional<ReleaseManifest> loadStoredManifest(const Layout& layout, std::string_view platform,
                                                  std::string_view version) {
  try {
    const std::string text = readFile(layout.storedManifestPath(version, platform), kStoredManifestLimit);
    // The version and platform that chose the file are also the expected ones, so a manifest
    // stored under another release's name does not parse.
    return parseReleaseManifest(verifyEnvelope(text, "stored manifest"), version, platform);
  } catch (const Error& error) {
    logWarning("stored manifest for " + std::string(version) + " is unusable: " + error.what());
    return std::nullopt;
  }
}

}  // namespace ulvenor::boot
