// The default command: make sure the application is installed and current,
// then start it and watch its first 30 seconds.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "app/bootstrapper.h"
#include "app/exit_code.h"
#include "base/clock.h"
#include "base/error.h"
#include "engine/launch_app.h"
#include "engine/self_update.h"
#include "engine/watch_start.h"
#include "log/log.h"
#include "platform/entry_kind.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "state/lifecycle.h"
#include "state/work_lock.h"
#include "ui/troubleshooter.h"

namespace ulvenor::boot {

namespace {

constexpr std::uint32_t kWatchMs = 30000;
constexpr std::uint64_t kBackgroundCheckIntervalSeconds = 21600;

std::string hexExitCode(std::uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

std::string windowsSeparators(std::string text) {
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

void removeQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Left behind by a self-update: the old program was still running then. A
// self-update in progress owns both names and holds the work lock meanwhile;
// they are left to it then.
void removeSelfUpdateLeftovers(const Layout& layout) {
  try {
    std::optional<FileLock> workLock = tryTakeWorkLock(layout);
    if (!workLock) return;
    removeQuietly(layout.bootstrapperOld());
    removeQuietly(layout.bootstrapperNew());
  } catch (const std::exception&) {
    // Leftovers are harmless; the next launch tries again.
  }
}

}  // namespace

int Bootstrapper::launch() {
  const auto state = readState(layout_);
  if (!state || state->current().empty()) return install();
  if (!runningInstalledCopy()) return relaunch();
  removeSelfUpdateLeftovers(layout_);
  activatePending(layout_);
  return startAndWatch();
}

bool Bootstrapper::runningInstalledCopy() const {
  const auto installed = layout_.bootstrapperExe();
  if (entryKind(installed) == EntryKind::Missing) return true;
  return sameFile(installed, ownExecutablePath());
}

int Bootstrapper::startAndWatch() {
  auto state = readState(layout_);
  std::string version = state ? state->current() : "";
  auto record = state ? state->versionRecord(version) : std::nullopt;
  std::error_code ignored;
  if (!record || !std::filesystem::is_directory(layout_.versionDir(version), ignored)) {
    logMessage("warn", "current version " + version + " is incomplete; repairing");
    runRepair();
    state = readState(layout_);
    if (!state) throw notInstalledError(layout_);
    record = state->versionRecord(version);
  }

  WatchedStart watched;
  {
    ProcessHandle app = launchApp(layout_, *state, version, options_.appArgs, layout_.appLog());
    spawnBackgroundUpdate(*state);
    watched = watchStart(app, kWatchMs);
  }

  if (watched.outcome == StartOutcome::Unknown) {
    // Neither healthy nor failed: the next launch watches it again.
    logMessage("error", "cannot tell whether Ulvenor " + version + " started cleanly: " + watched.failure);
    return kExitFailure;
  }
  if (watched.outcome == StartOutcome::Failed) {
    const std::uint32_t exitCode = watched.exitCode;
    logMessage("warn", version + " exited with code " + std::to_string(static_cast<std::int32_t>(exitCode)) +
                           " during startup");
    logMessage("error", "Ulvenor " + version + " closed while starting (exit code " + hexExitCode(exitCode) +
                            ").\n\nDetails were saved in " +
                            windowsSeparators(pathToUtf8(layout_.appLog().parent_path())) +
                            ". Please attach app.log and bootstrapper.log when reporting this.");
    troubleshoot(0, true);
    return kExitFailure;
  }
  if (!record || !record->healthy) {
    mutateState(layout_, [&](InstallState& changed) { changed.markHealthy(version); });
  }
  logMessage("info", version + " started cleanly");
  return kExitSuccess;
}

void Bootstrapper::spawnBackgroundUpdate(const InstallState& state) {
  if (!state.flagOr("autoUpdate", true)) return;
  if (secondsSinceEpoch() - state.unsignedOr("lastCheck", 0) < kBackgroundCheckIntervalSeconds) return;
  const auto installed = layout_.bootstrapperExe();
  const auto program = entryKind(installed) == EntryKind::Missing ? ownExecutablePath() : installed;
  try {
    ProcessSpec spec;
    spec.args = {"--background-update", "--root", pathToUtf8(layout_.root), "--server", options_.server};
    spec.detached = true;
    startProcess(program, spec);
  } catch (const std::exception& failure) {
    logMessage("warn", std::string("cannot start the background updater: ") + failure.what());
  }
}

}  // namespace ulvenor::boot
