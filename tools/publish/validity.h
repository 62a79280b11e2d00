// How long a signed channel file stays believable: installs refuse one whose
// "expires" time has passed, so a channel is re-signed before then.
#pragma once

#include <cstdint>

namespace ulvenor::boot::publish {

inline constexpr std::uint64_t kDefaultValidDays = 90;
inline constexpr std::uint64_t kMaxValidDays = 3650;

// Seconds since 1970-01-01 UTC, `days` days from now.
std::uint64_t expiresAfterDays(std::uint64_t days);

}  // namespace ulvenor::boot::publish
