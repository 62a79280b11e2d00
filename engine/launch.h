// What the launch command does around the application's start: whether this
// program may launch or hands over to the installed copy, the self-update's
// leftovers, and the watched start that decides a version's health.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/watch_start.h"
#include "state/install_state.h"
#include "state/layout.h"

namespace ulvenor::boot {

// How long a start is watched before it counts as clean.
inline constexpr std::uint32_t kStartWatchMilliseconds = 30000;

// True when this program is root/Ulvenor.exe, or when none is installed;
// otherwise a launch hands the run over to the installed copy.
bool runsInstalledCopy(const Layout& layout);

// Removes Ulvenor.old.exe and Ulvenor.new.exe, left behind by a self-update
// while the old program was still running. A self-update in progress holds the
// work lock and owns both names; they are left to it then. Never throws.
void removeSelfUpdateLeftovers(const Layout& layout);

// The current version ("" when none) when the state has no record of it or
// its directory is missing, so that it cannot start before a repair; none
// when it is ready to start.
std::optional<std::string> incompleteCurrentVersion(const Layout& layout);

// Starts the current version with `appArgs` (output to logs/app.log), runs
// `whileStarting` (a background check) and watches the first 30 seconds. A
// clean start marks the version healthy; any other is logged, a failed one
// with where its logs are. Returns what the watch saw. Throws Error when the
// root holds no install or the version cannot be started.
WatchedStart startAndWatchCurrent(const Layout& layout, const std::vector<std::string>& appArgs,
                                  const std::function<void(const InstallState&)>& whileStarting);

}  // namespace ulvenor::boot
