// install.json made again from what is on disk, for a repair that finds both
// the state file and its backup unreadable.
#pragma once

#include <optional>
#include <string>

#include "state/install_state.h"
#include "state/layout.h"

namespace ulvenor::boot {

// The state as readState gives it; when install.json and its backup are both
// unreadable, the state rebuilt from the disk by rebuildState instead.
std::optional<InstallState> readStateOrRebuild(const Layout& layout, const std::string& platform);

// Under the state lock: moves the unreadable install.json and backup aside to
// their ".damaged" names, for inspection, and writes a state that records
// every version whose stored manifest verifies and whose own files all match
// it (its components are left to the repair that follows); the highest
// becomes current. The channel is
// the one the last update reported in update-state.json, else "stable".
// Returns the written state. Throws Error when no version qualifies (the
// damaged files are then set aside all the same, so that installing again
// starts afresh), or when a readable state turned up meanwhile.
InstallState rebuildState(const Layout& layout, const std::string& platform);

}  // namespace ulvenor::boot
