// The background update a launch starts: when it is due, how it is started,
// and the run itself.
#pragma once

#include <cstdint>
#include <string>

#include "state/install_state.h"
#include "state/layout.h"

namespace ulvenor::boot {

// Six hours between background checks.
inline constexpr std::uint64_t kBackgroundCheckIntervalSeconds = 21600;

// True when auto-update is on and the last check is at least the interval
// older than `now` (seconds since the epoch).
bool backgroundCheckDue(const InstallState& state, std::uint64_t now);

// Starts the installed bootstrapper (this program when none is installed)
// detached with --background-update for this root and server. Logs a warning
// when it cannot; never throws.
void startBackgroundCheck(const Layout& layout, const std::string& server);

enum class BackgroundOutcome { Done, Cancelled, Failed };

// Stages the channel's release as --update does, then, when the current
// version has proved healthy and no other work runs, removes the versions
// nothing needs any more. A failure is logged, and the check time recorded so
// that the next launch waits a whole interval; a replaced bootstrapper takes
// over from the next start on. Throws only when the check time cannot be
// recorded after a failure.
BackgroundOutcome runBackgroundUpdate(const Layout& layout, const std::string& server, const std::string& platform);

}  // namespace ulvenor::boot
