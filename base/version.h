// This build's own version and platform, as the release server names them.
#pragma once

#include "build_settings.h"

namespace ulvenor::boot {

inline constexpr const char* kBootstrapperVersion = build::kVersion;
inline constexpr const char* kPlatform = "win-x86_64";

}  // namespace ulvenor::boot
