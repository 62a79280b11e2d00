#include "state/layout.h"

#include <string>

#include "base/error.h"
#include "platform/default_root.h"
#include "platform/files.h"
#include "platform/text.h"

namespace ulvenor::boot {

namespace fs = std::filesystem;

fs::path Layout::versionDir(std::string_view version) const { return versionsDir() / pathFromUtf8(version); }

fs::path Layout::componentDir(std::string_view name, std::string_view version) const {
  return componentsDir() / pathFromUtf8(name) / pathFromUtf8(version);
}

fs::path Layout::storedManifestPath(std::string_view version, std::string_view platform) const {
  std::string name(version);
  name += '-';
  name += platform;
  name += ".json";
  return root / "manifests" / pathFromUtf8(name);
}

fs::path stagingPathFor(const fs::path& path) {
  fs::path name = path.filename();
  return path.parent_path() / (fs::path(".") += name += fs::path(".staging"));
}

fs::path resolveRoot(const std::optional<std::string>& requestedRoot) {
  if (requestedRoot) {
    // The system's own message for this names no path and no option.
    if (requestedRoot->empty()) throw Error("the install directory given with --root is empty");
    return fs::absolute(pathFromUtf8(*requestedRoot));
  }
  if (auto own = installedCopyRoot(ownExecutablePath())) return *own;
  return defaultRoot();
}

std::optional<fs::path> installedCopyRoot(const fs::path& executable) {
  const Layout beside{executable.parent_path()};
  if (beside.root.empty()) return std::nullopt;
  std::error_code ignored;
  if (!fs::exists(beside.stateFile(), ignored)) return std::nullopt;
  // The same file, not the same text: names are case-blind on Windows.
  if (!sameFile(executable, beside.bootstrapperExe())) return std::nullopt;
  return beside.root;
}

}  // namespace ulvenor::boot
