/*
 * Matches a key by exact PEM text, and matches none when the build doesn't trust the development
 * key.
 */
#include "tools/publish/development_key.h"

#include "build_settings.h"

namespace ulvenor::boot::publish {

bool isDevelopmentKey(std::string_view publicKeyPem) {
  return kBuildTrustsDevelopmentKey && publicKeyPem == build::kReleasePublicKeyPem;
}

}  // namespace ulvenor::boot::publish
