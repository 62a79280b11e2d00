// The development key kept in tests/keys: its private half is public, so a
// build that trusts it serves tests only, and only such a build offers the
// tool's test commands.
#pragma once

#include <string_view>

namespace ulvenor::boot::publish {

#ifdef ULVENOR_TRUSTS_DEVELOPMENT_KEY
inline constexpr bool kBuildTrustsDevelopmentKey = true;
#else
inline constexpr bool kBuildTrustsDevelopmentKey = false;
#endif

// Whether `publicKeyPem` is the development key and this build trusts it.
bool isDevelopmentKey(std::string_view publicKeyPem);

}  // namespace ulvenor::boot::publish
