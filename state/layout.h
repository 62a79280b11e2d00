// The install root and the name of every file and directory beneath it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ulvenor::boot {

struct Layout {
  std::filesystem::path root;

  std::filesystem::path stateFile() const { return root / "install.json"; }
  std::filesystem::path stateBackup() const { return root / "install.json.bak"; }
  // Where the atomic write of install.json puts the new content first.
  std::filesystem::path stateFileTemporary() const;
  // install.json and its backup, set aside when the state was rebuilt.
  std::filesystem::path stateFileDamaged() const { return root / "install.json.damaged"; }
  std::filesystem::path stateBackupDamaged() const { return root / "install.json.bak.damaged"; }
  std::filesystem::path stateLock() const { return root / ".state.lock"; }
  std::filesystem::path workLock() const { return root / ".work.lock"; }
  std::filesystem::path updateStateFile() const { return root / "update-state.json"; }
  std::filesystem::path updateStateTemporary() const;
  std::filesystem::path versionsDir() const { return root / "versions"; }
  std::filesystem::path versionDir(std::string_view version) const;
  std::filesystem::path componentsDir() const { return root / "components"; }
  std::filesystem::path componentDir(std::string_view name, std::string_view version) const;
  std::filesystem::path manifestsDir() const { return root / "manifests"; }
  std::filesystem::path storedManifestPath(std::string_view version, std::string_view platform) const;
  std::filesystem::path cacheDir() const { return root / "cache"; }
  std::filesystem::path objectsDir() const { return cacheDir() / "objects"; }
  std::filesystem::path cancelFile() const { return cacheDir() / "cancel"; }
  std::filesystem::path logsDir() const { return root / "logs"; }
  std::filesystem::path bootstrapperLog() const { return logsDir() / "bootstrapper.log"; }
  std::filesystem::path appLog() const { return logsDir() / "app.log"; }
  std::filesystem::path bootstrapperExe() const { return root / "Ulvenor.exe"; }
  // The running program's copy on its way to Ulvenor.exe at a first install,
  // and the name the replaced Ulvenor.exe takes meanwhile.
  std::filesystem::path bootstrapperCopy() const { return root / "Ulvenor.exe.copy"; }
  std::filesystem::path bootstrapperBackup() const { return root / "Ulvenor.exe.bak"; }
  // The self-update's downloaded bootstrapper, and the name the replaced one
  // takes (it may still be running).
  std::filesystem::path bootstrapperNew() const { return root / "Ulvenor.new.exe"; }
  std::filesystem::path bootstrapperOld() const { return root / "Ulvenor.old.exe"; }
};

// Whether `name`, an entry directly inside a root, is one the layout defines:
// the files and folders above, their transient names, and the process aside
// names of the replaced bootstrapper.
// ASCII case is ignored, as Windows ignores it.
bool isLayoutEntryName(const std::filesystem::path& name);

// The version whose stored manifest for platform is named `name`
// (storedManifestPath's file name); none for any other name.
std::optional<std::string> storedManifestVersion(const std::filesystem::path& name, std::string_view platform);

// Names of transient things beside a path the layout gives.

// parent / ("." + last component + ".staging"): where a directory is built
// before it is moved onto `path`.
std::filesystem::path stagingPathFor(const std::filesystem::path& path);
// path + ".ulvenor-repair": a repaired file before it replaces `path`.
std::filesystem::path repairTemporaryFor(const std::filesystem::path& path);
// path + "." + processId: the aside name a process takes when `path` is held
// by another (an older bootstrapper still running from it).
std::filesystem::path processAsidePathFor(const std::filesystem::path& path, std::uint64_t processId);

// The --root value made absolute, else the installed copy's own root (below),
// else defaultRoot(). Throws Error for an empty --root or when no root can be found.
std::filesystem::path resolveRoot(const std::optional<std::string>& requestedRoot);
// The folder of executable when executable is that folder's Ulvenor.exe and
// install.json lies beside it; none otherwise. A program of any other name
// (a setup program in a downloads folder) never takes its folder for a root.
std::optional<std::filesystem::path> installedCopyRoot(const std::filesystem::path& executable);

}  // namespace ulvenor::boot
