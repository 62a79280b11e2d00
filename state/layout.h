// The install root and the name of every file and directory beneath it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ulvenor::boot {

struct Layout {
  std::filesystem::path root;

  std::filesystem::path stateFile() const { return root / "install.json"; }
  std::filesystem::path stateBackup() const { return root / "install.json.bak"; }
  std::filesystem::path stateLock() const { return root / ".state.lock"; }
  std::filesystem::path workLock() const { return root / ".work.lock"; }
  std::filesystem::path updateStateFile() const { return root / "update-state.json"; }
  std::filesystem::path versionsDir() const { return root / "versions"; }
  std::filesystem::path versionDir(std::string_view version) const;
  std::filesystem::path componentsDir() const { return root / "components"; }
  std::filesystem::path componentDir(std::string_view name, std::string_view version) const;
  std::filesystem::path storedManifestPath(std::string_view version, std::string_view platform) const;
  std::filesystem::path objectsDir() const { return root / "cache" / "objects"; }
  std::filesystem::path cancelFile() const { return root / "cache" / "cancel"; }
  std::filesystem::path bootstrapperLog() const { return root / "logs" / "bootstrapper.log"; }
  std::filesystem::path appLog() const { return root / "logs" / "app.log"; }
  std::filesystem::path bootstrapperExe() const { return root / "Ulvenor.exe"; }
};

// Whether `name`, an entry directly inside a root, is one the layout defines:
// the files and folders above and the transient names that live beside them.
// ASCII case is ignored, as Windows ignores it.
bool isLayoutEntryName(const std::filesystem::path& name);

// parent / ("." + last component + ".staging")
std::filesystem::path stagingPathFor(const std::filesystem::path& path);

// The --root value made absolute, else the installed copy's own root (below),
// else defaultRoot(). Throws Error for an empty --root or when no root can be found.
std::filesystem::path resolveRoot(const std::optional<std::string>& requestedRoot);
// The folder of executable when executable is that folder's Ulvenor.exe and
// install.json lies beside it; none otherwise. A program of any other name
// (a setup program in a downloads folder) never takes its folder for a root.
std::optional<std::filesystem::path> installedCopyRoot(const std::filesystem::path& executable);

}  // namespace ulvenor::boot
