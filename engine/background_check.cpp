/*
 * Decides whether a background update is due, starts it as a detached process, and does that
 * process's work. The decision rests on the lastCheck time in the install state, which a failed
 * run also writes here, so a failure delays the next attempt like any other check. The run stages
 * first and cleans up afterwards, and only under the work lock.
 */
#include "engine/background_check.h"

#include <exception>
#include <optional>

#include "base/cancel_token.h"
#include "base/clock.h"
#include "base/error.h"
#include "engine/update_manager.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "state/lifecycle.h"
#include "state/update_reporter.h"
#include "state/work_lock.h"

namespace ulvenor::boot {

namespace {

// Only a version that has proved healthy lets older ones go.
bool currentIsHealthy(const Layout& layout) {
  // No state, or no record of the current version, counts as not healthy, which keeps the older
  // versions.
  std::optional<InstallState> state = readState(layout);
  if (!state) return false;
  std::optional<VersionRecord> record = state->versionRecord(state->current());
  return record && record->healthy;
}

}  // namespace

bool backgroundCheckDue(const InstallState& state, std::uint64_t now) {
  if (!state.flagOr("autoUpdate", true)) return false;
  // A missing lastCheck counts as 0, so the check is due at once. With lastCheck at 100000, 121599
  // is too early and 121600 is due. The subtraction is unsigned: a lastCheck later than now wraps
  // to a huge difference and counts as due.
  return now - state.unsignedOr("lastCheck", 0) >= kBackgroundCheckIntervalSeconds;
}

void startBackgroundCheck(const Layout& layout, const std::string& server) {
  const auto installed = layout.bootstrapperExe();
  const auto program = entryKind(installed) == EntryKind::Missing ? ownExecutablePath() : installed;
  try {
    ProcessSpec spec;
    spec.args = {"--background-update", "--root", pathToUtf8(layout.root), "--server", server};
    spec.detached = true;
    startProcess(program, spec);
  } catch (const std::exception& failure) {
    logWarning(std::string("cannot start the background updater: ") + failure.what());
  }
}

BackgroundOutcome runBackgroundUpdate(const Layout& layout, const std::string& server, const std::string& platform) {
  UpdateReporter reporter(layout, nullptr);
  CancelToken cancel;
  try {
    UpdateManager(layout, server, platform).stage(reporter, cancel, StageMode::Update);
  } catch (const Relaunch&) {
    // The new bootstrapper takes over from the next start on.
  } catch (const Cancelled&) {
    return BackgroundOutcome::Cancelled;
  } catch (const std::exception& failure) {
    logWarning(std::string("background update failed: ") + failure.what());
    // The launcher waits another interval before it tries again.
    mutateState(layout, [](InstallState& state) { state.setLastCheck(secondsSinceEpoch()); });
    return BackgroundOutcome::Failed;
  }
  if (currentIsHealthy(layout)) {
    // Does not wait for the lock: when other work holds it, the cleanup is left out and the run
    // still ends as Done. The lock lives until cleanup returns.
    if (std::optional<FileLock> workLock = tryTakeWorkLock(layout)) cleanup(layout, platform);
  }
  return BackgroundOutcome::Done;
}

}  // namespace ulvenor::boot
