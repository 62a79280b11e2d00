// Signed manifests kept in the install root for repair and the version builder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// The verified payload of the stored manifest of `version`, provided its text
// is exactly the document with `sha256` and `size`. Throws Error saying why
// not: the file cannot be read, "stored manifest for <version> is another
// document", or the envelope's own messages with the label "stored manifest".
std::string storedManifestPayload(const Layout& layout, std::string_view platform, std::string_view version,
                                  std::string_view sha256, std::uint64_t size);

}  // namespace ulvenor::boot
