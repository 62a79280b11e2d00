// --background-update: the detached staging run the launcher starts, followed
// by the clean-up of versions nothing needs any more.
#include <chrono>

#include "app/bootstrapper.h"
#include "app/cancel_token.h"
#include "app/error.h"
#include "engine/update_manager.h"
#include "log/log.h"
#include "platform/file_lock.h"
#include "state/lifecycle.h"
#include "state/update_reporter.h"

namespace ulvenor::boot {

namespace {

std::uint64_t secondsSinceEpoch() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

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
    reporter.fail("cancelled", "");
    return 3;
  } catch (const std::exception& failure) {
    logWarning(std::string("background update failed: ") + failure.what());
    reporter.fail("error", failure.what());
    // The launcher waits another interval before it tries again.
    mutateState(layout_, [](InstallState& state) { state.setLastCheck(secondsSinceEpoch()); });
    return 1;
  }

  if (currentIsHealthy(layout_)) {
    if (std::optional<FileLock> workLock = tryLockFile(layout_.workLock())) cleanup(layout_, platform_);
  }
  return 0;
}

}  // namespace ulvenor::boot
