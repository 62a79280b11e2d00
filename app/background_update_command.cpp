// --background-update: the detached staging run the launcher starts, followed
// by the clean-up of versions nothing needs any more.
#include "app/bootstrapper.h"
#include "app/exit_code.h"
#include "base/cancel_token.h"
#include "base/clock.h"
#include "base/error.h"
#include "engine/update_manager.h"
#include "log/log.h"
#include "state/lifecycle.h"
#include "state/update_reporter.h"
#include "state/work_lock.h"

namespace ulvenor::boot {

namespace {

// Only a version that has proved healthy lets older ones go.
bool currentIsHealthy(const Layout& layout) {
  std::optional<InstallState> state = readState(layout);
  if (!state) return false;
  std::optional<VersionRecord> record = state->versionRecord(state->current());
  return record && record->healthy;
}

}  // namespace

int Bootstrapper::backgroundUpdate() {
  UpdateReporter reporter(layout_, nullptr);
  CancelToken cancel;
  try {
    UpdateManager(layout_, options_.server, platform_).stage(reporter, cancel, StageMode::Update);
  } catch (const Relaunch&) {
    // The new bootstrapper takes over from the next start on.
  } catch (const Cancelled&) {
    return kExitCancelled;
  } catch (const std::exception& failure) {
    logWarning(std::string("background update failed: ") + failure.what());
    // The launcher waits another interval before it tries again.
    mutateState(layout_, [](InstallState& state) { state.setLastCheck(secondsSinceEpoch()); });
    return kExitFailure;
  }

  if (currentIsHealthy(layout_)) {
    if (std::optional<FileLock> workLock = tryTakeWorkLock(layout_)) cleanup(layout_, platform_);
  }
  return kExitSuccess;
}

}  // namespace ulvenor::boot
