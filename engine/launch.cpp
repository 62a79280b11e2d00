/*
 * Starts the current version, watches its first moments and turns the outcome into a health mark
 * or a log entry; it also tells a caller beforehand whether this program and the current version
 * are ready for a launch. The public functions pass nothing to each other: they go by the state
 * and the disk at the time of the call, so an answer holds only for that moment.
 */
#include "engine/launch.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/error.h"
#include "engine/launch_app.h"
#include "log/log.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "state/work_lock.h"

namespace ulvenor::boot {

namespace {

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

void logWatched(const Layout& layout, const std::string& version, const WatchedStart& watched) {
  if (watched.outcome == StartOutcome::Unknown) {
    // Neither healthy nor failed: the next launch watches it again.
    logMessage("error", "cannot tell whether Ulvenor " + version + " started cleanly: " + watched.failure);
  } else if (watched.outcome == StartOutcome::Failed) {
    // The same code is logged in two forms: 0xC0000005 appears as -1073741819 in the warning and
    // as 0xC0000005 in the error text.
    const std::uint32_t exitCode = watched.exitCode;
    logWarning(version + " exited with code " + std::to_string(static_cast<std::int32_t>(exitCode)) +
                           " during startup");
    logMessage("error", "Ulvenor " + version + " closed while starting (exit code " + hexExitCode(exitCode) +
                            ").\n\nDetails were saved in " +
                            windowsSeparators(pathToUtf8(layout.appLog().parent_path())) +
                            ". Please attach app.log and bootstrapper.log when reporting this.");
  } else {
    logMessage("info", version + " started cleanly");
  }
}

}  // namespace

bool runsInstalledCopy(const Layout& layout) {
  const auto installed = layout.bootstrapperExe();
  // Checked first, because sameFile would otherwise be asked about a path that does not exist.
  if (entryKind(installed) == EntryKind::Missing) return true;
  return sameFile(installed, ownExecutablePath());
}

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

std::optional<std::string> incompleteCurrentVersion(const Layout& layout) {
  const std::optional<InstallState> state = readState(layout);
  std::string version = state ? state->current() : "";
  std::error_code ignored;
  // An error while looking at the directory counts as no directory, so the version is then
  // reported as incomplete.
  if (state && state->versionRecord(version) && std::filesystem::is_directory(layout.versionDir(version), ignored)) {
    return std::nullopt;
  }
  // With no state this is an engaged optional holding "", so callers must test for a value and not
  // for an empty string.
  return version;
}

WatchedStart startAndWatchCurrent(const Layout& layout, const std::vector<std::string>& appArgs,
                                  const std::function<void(const InstallState&)>& whileStarting) {
  const std::optional<InstallState> state = readState(layout);
  if (!state) throw notInstalledError(layout);
  const std::string version = state->current();
  WatchedStart watched;
  {
    ProcessHandle app = launchApp(layout, *state, version, appArgs, layout.appLog());
    // Runs after the process exists and before the watch, so time spent here delays the watch, and
    // an exception leaves the version unmarked.
    whileStarting(*state);
    watched = watchStart(app, kStartWatchMilliseconds);
  }
  if (watched.outcome == StartOutcome::Clean) {
    const std::optional<VersionRecord> record = state->versionRecord(version);
    // A version already marked healthy is left alone, so a repeated clean start changes no state.
    if (!record || !record->healthy) {
      mutateState(layout, [&](InstallState& changed) { changed.markHealthy(version); });
    }
  }
  logWatched(layout, version, watched);
  return watched;
}

}  // namespace ulvenor::boot
