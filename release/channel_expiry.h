// A signed channel file carries the time after which it may no longer be
// believed, so a mirror cannot keep serving an old one for ever.
#pragma once

#include <cstdint>
#include <string>

#include "release/channel_release.h"

namespace ulvenor::boot {

// How far the local clock may run ahead of the publisher's.
inline constexpr std::uint64_t kExpiryClockSkewSeconds = 24 * 60 * 60;

// Throws Error "release channel file for " + channel + " expired on " + the
// expiry time + " UTC" when `now` (seconds since 1970-01-01 UTC) lies more
// than one day past the file's expiry. A file without an expiry never expires.
void checkNotExpired(const ChannelRelease& release, std::uint64_t now);

// "YYYY-MM-DD hh:mm:ss" for seconds since 1970-01-01 UTC.
std::string formatUtcTime(std::uint64_t seconds);

}  // namespace ulvenor::boot
