// Signed manifests kept in the install root for repair and the version builder.
#pragma once

#include <optional>
#include <string_view>

#include "release/release_manifest.h"
#include "state/layout.h"

namespace ulvenor::boot {

// Writes the envelope text, byte for byte as received, atomically.
void storeManifest(const Layout& layout, std::string_view platform, std::string_view signedText,
                   std::string_view version);
// The stored manifest of `version`, verified and parsed again; none (with a
// warning in the log) when it is missing or unusable.
std::optional<ReleaseManifest> loadStoredManifest(const Layout& layout, std::string_view platform,
                                                  std::string_view version);

}  // namespace ulvenor::boot
