/*
 * Writes a signed manifest to the path for its version and platform, and reads it back in two
 * ways. Both readers verify the envelope again on the text from disk; one turns an Error into an
 * empty result, the other passes it on and first demands one exact document.
 */
#include "state/stored_manifest.h"

#include "base/error.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/path_safety.h"
#include "release/digest.h"
#include "release/envelope.h"

namespace ulvenor::boot {

void storeManifest(const Layout& layout, std::string_view platform, std::string_view signedText,
                   std::string_view version) {
  const auto path = layout.storedManifestPath(version, platform);
  // A link planted at manifests/ must not carry the write out of the root.
  ensureInside(layout.root, path);
  // The whole envelope is kept, not just its payload, because the readers need it for
  // verifyEnvelope.
  writeFileAtomic(path, signedText);
}

std::optional<ReleaseManifest> loadStoredManifest(const Layout& layout, std::string_view platform,
                                                  std::string_view version) {
  // Only Error becomes an empty result; other exceptions, such as std::bad_alloc, still reach the
  // caller.
  try {
    const std::string text = readFile(layout.storedManifestPath(version, platform), kStoredManifestLimit);
    return parseReleaseManifest(verifyEnvelope(text, "stored manifest"), version, platform);
  } catch (const Error& error) {
    logWarning("stored manifest for " + std::string(version) + " is unusable: " + error.what());
    return std::nullopt;
  }
}

std::string storedManifestPayload(const Layout& layout, std::string_view platform, std::string_view version,
                                  std::string_view sha256, std::uint64_t size) {
  const std::string text = readFile(layout.storedManifestPath(version, platform), kStoredManifestLimit);
  // The digest covers the stored envelope text, not the payload, and is compared as text, so its
  // letter case must match what sha256Hex returns. A wrong size is refused without hashing.
  if (text.size() != size || sha256Hex(text) != sha256) {
    throw Error("stored manifest for " + std::string(version) + " is another document");
  }
  return verifyEnvelope(text, "stored manifest");
}

}  // namespace ulvenor::boot
