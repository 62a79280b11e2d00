// This build's own version and platform, as the release server names them.
#pragma once

namespace ulvenor::boot {

inline constexpr const char* kBootstrapperVersion = "1.0.3";
inline constexpr const char* kPlatform = "win-x86_64";

}  // namespace ulvenor::boot
