// The default command: make sure the application is installed and current,
// then start it and watch its first 30 seconds.
#include "app/bootstrapper.h"
#include "app/exit_code.h"
#include "base/clock.h"
#include "engine/background_check.h"
#include "engine/launch.h"
#include "log/log.h"
#include "state/lifecycle.h"
#include "ui/troubleshooter.h"

namespace ulvenor::boot {

// A state without a current version counts as no install. A copy other than the installed one
// hands over before changing anything; the pending version is activated before startAndWatch(), so
// this start already uses it.
int Bootstrapper::launch() {
  const auto state = readState(layout_);
  if (!state || state->current().empty()) return install();
  if (!runsInstalledCopy(layout_)) return relaunch();
  removeSelfUpdateLeftovers(layout_);
  activatePending(layout_);
  return startAndWatch();
}

int Bootstrapper::startAndWatch() {
  if (const std::optional<std::string> incomplete = incompleteCurrentVersion(layout_)) {
    logWarning("current version " + *incomplete + " is incomplete; repairing");
    // If the repair throws, the exception leaves this method and the incomplete version is not
    // started.
    runRepair();
  }
  const WatchedStart watched = startAndWatchCurrent(layout_, options_.appArgs, [&](const InstallState& state) {
    if (backgroundCheckDue(state, secondsSinceEpoch())) startBackgroundCheck(layout_, options_.server);
  });
  // 0 is also what Options::waitPid holds when no --wait-pid was given.
  if (watched.outcome == StartOutcome::Failed) troubleshoot(0, true);
  return watched.outcome == StartOutcome::Clean ? kExitSuccess : kExitFailure;
}

}  // namespace ulvenor::boot
