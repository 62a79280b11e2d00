/*
 * Builds the names of files beneath an install root and decides which root a run uses. The path
 * functions only join text and do not look at the disk. The choice of root does: installedCopyRoot
 * lays a Layout over the executable's folder and tests the files it names.
 */
#include "state/layout.h"

#include <string>

#include "base/error.h"
#include "platform/default_root.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace ulvenor::boot {

namespace fs = std::filesystem;

fs::path Layout::stateFileTemporary() const { return temporaryPathFor(stateFile()); }

fs::path Layout::updateStateTemporary() const { return temporaryPathFor(updateStateFile()); }

// The text is joined as given: ".." would climb out and an absolute path would replace
// versionsDir(), so the version must already be a safe name.
fs::path Layout::versionDir(std::string_view version) const { return versionsDir() / pathFromUtf8(version); }

fs::path Layout::componentDir(std::string_view name, std::string_view version) const {
  return componentsDir() / pathFromUtf8(name) / pathFromUtf8(version);
}

namespace {

// "-<platform>.json": what follows the version in a stored manifest's name.
std::string storedManifestSuffix(std::string_view platform) {
  std::string suffix = "-";
  suffix += platform;
  suffix += ".json";
  return suffix;
}

}  // namespace

fs::path Layout::storedManifestPath(std::string_view version, std::string_view platform) const {
  return manifestsDir() / pathFromUtf8(std::string(version) + storedManifestSuffix(platform));
}

std::optional<std::string> storedManifestVersion(const fs::path& name, std::string_view platform) {
  const std::string text = pathToUtf8(name);
  const std::string suffix = storedManifestSuffix(platform);
  // Equal sizes are refused too, since the version would be empty. For platform "win",
  // "1.2-win.json" ends in the nine-character suffix and gives "1.2".
  if (text.size() <= suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  return text.substr(0, text.size() - suffix.size());
}

fs::path stagingPathFor(const fs::path& path) {
  fs::path name = path.filename();
  // "versions/1.2" becomes "versions/.1.2.staging". The shared parent makes the later move a
  // rename within one directory.
  return path.parent_path() / (fs::path(".") += name += fs::path(".staging"));
}

fs::path repairTemporaryFor(const fs::path& path) {
  fs::path temporary = path;
  temporary += ".ulvenor-repair";
  return temporary;
}

fs::path processAsidePathFor(const fs::path& path, std::uint64_t processId) {
  fs::path aside = path;
  aside += ".";
  aside += std::to_string(processId);
  return aside;
}

fs::path resolveRoot(const std::optional<std::string>& requestedRoot) {
  if (requestedRoot) {
    // The system's own message for this names no path and no option.
    if (requestedRoot->empty()) throw Error("the install directory given with --root is empty");
    // Made absolute at once, so a later change of working directory does not move the root.
    return fs::absolute(pathFromUtf8(*requestedRoot));
  }
  if (auto own = installedCopyRoot(ownExecutablePath())) return *own;
  return defaultRoot();
}

std::optional<fs::path> installedCopyRoot(const fs::path& executable) {
  const Layout beside{executable.parent_path()};
  // A bare file name has no parent; the lookup below would then search the working directory.
  if (beside.root.empty()) return std::nullopt;
  std::error_code ignored;
  if (!fs::exists(beside.stateFile(), ignored)) return std::nullopt;
  // The same file, not the same text: names are case-blind on Windows.
  if (!sameFile(executable, beside.bootstrapperExe())) return std::nullopt;
  return beside.root;
}

}  // namespace ulvenor::boot
