// The user's choices recorded in install.json: the release channel and
// whether updates are fetched automatically.
#pragma once

#include <string>

#include "state/layout.h"

namespace ulvenor::boot {

// Moves the install to channel `name` (a checked channel name). A change lets
// the next staging accept a lower version from the new channel and makes the
// next launch check at once. Returns the channel recorded afterwards. Throws
// what mutateState throws.
std::string switchChannel(const Layout& layout, const std::string& name);

// Records whether launches start background update checks. Throws what
// mutateState throws.
void recordAutoUpdate(const Layout& layout, bool enabled);

}  // namespace ulvenor::boot
