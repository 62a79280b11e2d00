/*
 * Recovers the install state by scanning the stored manifests and digest-checking each version's
 * files. Callers enter through readStateOrRebuild, which falls through to rebuildState for one
 * particular failure of readState. The rebuild holds the state lock from its second look at the
 * state until the new one is written, so the scan, the move of the damaged files and the write act
 * as one step for others that take the lock.
 */
#include "engine/state_rebuild.h"

#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/json_read.h"
#include "log/log.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/path_safety.h"
#include "platform/text.h"
#include "release/digest.h"
#include "release/version_order.h"
#include "state/release_rules.h"
#include "state/stored_manifest.h"
#include "state/update_reporter.h"

namespace ulvenor::boot {

namespace fs = std::filesystem;

namespace {

// Compared with the message of the Error that readState throws, so the two texts must stay
// identical or the rebuild is no longer reached.
constexpr std::string_view kUnreadable = "install.json is unreadable; run with --repair";

// Stops at the first mismatch. An empty list matches, and extra files in the directory go
// unnoticed.
bool allMatch(const std::vector<FileEntry>& files, const fs::path& directory) {
  for (const FileEntry& file : files) {
    if (!fileHasDigest(directory / safeRelativePath(file.path), file.size, file.sha256)) return false;
  }
  return true;
}

// Stored manifests of versions whose own directory is whole. Their
// components are the repair's to check and rebuild afterwards.
std::vector<ReleaseManifest> intactVersions(const Layout& layout, const std::string& platform) {
  std::vector<ReleaseManifest> intact;
  std::error_code error;
  fs::directory_iterator walk(layout.manifestsDir(), error);
  for (; !error && walk != fs::directory_iterator(); walk.increment(error)) {
    const std::optional<std::string> named = storedManifestVersion(walk->path().filename(), platform);
    // The name is about to become part of a directory path, so one that is not a safe name is
    // skipped.
    if (!named || !isSafeName(*named)) continue;
    const std::string& version = *named;
    std::optional<ReleaseManifest> manifest = loadStoredManifest(layout, platform, version);
    if (manifest && allMatch(manifest->files, layout.versionDir(version))) intact.push_back(std::move(*manifest));
  }
  return intact;
}

std::string lastKnownChannel(const Layout& layout) {
  const Json progress = readUpdateState(layout);
  const std::string channel = textOr(progress, "channel", "");
  return isSafeName(channel) ? channel : "stable";
}

InstallState stateOf(const std::vector<ReleaseManifest>& versions, const std::string& channel,
                     const std::string& platform) {
  InstallState state = newState(channel, platform);
  const ReleaseManifest* newest = nullptr;
  for (const ReleaseManifest& manifest : versions) {
    recordComponents(state, manifest);
    VersionRecord record = versionRecordOf(manifest);
    // Justified because intactVersions has just checked the version's own files.
    record.healthy = true;
    state.setVersionRecord(manifest.version, record);
    // Directory order does not matter: manifests met as 1.2, 1.4, 1.3 leave 1.4 as newest. The
    // pointer stays valid because versions is not changed here.
    if (newest == nullptr || versionLess(newest->version, manifest.version)) newest = &manifest;
  }
  if (newest != nullptr) state.makeCurrent(newest->version);
  return state;
}

void setAside(const fs::path& path, const fs::path& aside) {
  try {
    renameReplacing(path, aside);
  } catch (const SystemError&) {
    // Missing already, or held open: the rebuilt state replaces it all the same.
  }
}

// Any Error counts as unreadable, but an empty result from readState does not.
bool stateUnreadable(const Layout& layout) {
  try {
    readState(layout);
    return false;
  } catch (const Error&) {
    return true;
  }
}

}  // namespace

std::optional<InstallState> readStateOrRebuild(const Layout& layout, const std::string& platform) {
  try {
    return readState(layout);
  } catch (const Error& failure) {
    // Other errors go on to the caller, so they do not cause the state files to be moved aside.
    if (failure.what() != kUnreadable) throw;
  }
  return rebuildState(layout, platform);
}

InstallState rebuildState(const Layout& layout, const std::string& platform) {
  const FileLock lock = takeStateLock(layout);
  // The failed read that led here was made without this lock, so another process may have repaired
  // the state since; replacing it now would lose that work.
  if (!stateUnreadable(layout)) throw Error("install.json changed while it was being rebuilt; run --repair again");
  const std::vector<ReleaseManifest> versions = intactVersions(layout, platform);
  setAside(layout.stateFile(), layout.stateFileDamaged());
  setAside(layout.stateBackup(), layout.stateBackupDamaged());
  if (versions.empty()) {
    throw Error("install.json is unreadable and no intact Ulvenor version was found in " + pathToUtf8(layout.root) +
                " to rebuild it from; install Ulvenor again with --install (the damaged files are kept as "
                "install.json.damaged)");
  }
  InstallState state = stateOf(versions, lastKnownChannel(layout), platform);
  writeState(state, layout);
  logWarning("install.json and its backup were unreadable; rebuilt with current version " + state.current() +
             " from " + std::to_string(versions.size()) + " intact versions (the damaged files are kept as " +
             "install.json.damaged and install.json.bak.damaged)");
  return state;
}

}  // namespace ulvenor::boot
