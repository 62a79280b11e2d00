// The development key kept in tests/keys: its private half is public, so a
// build that trusts it serves tests only, and only such a build offers the
// tool's test commands.
#pragma once

#include <string_view>

#include "build_settings.h"

namespace ulvenor::boot::publish {

inline constexpr bool kBuildTrustsDevelopmentKey = build::kDevelopmentKey;

// Whether `publicKeyPem` is the development key and this build trusts it.
bool isDevelopmentKey(std::string_view publicKeyPem);

}  // namespace ulvenor::boot::publish
