#include "state/layout.h"

#include <string>

#include "platform/default_root.h"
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
  if (requestedRoot) return fs::absolute(pathFromUtf8(*requestedRoot));
  fs::path ownDir = ownExecutablePath().parent_path();
  std::error_code ignored;
  if (!ownDir.empty() && fs::exists(ownDir / "install.json", ignored)) return ownDir;
  return defaultRoot();
}

}  // namespace ulvenor::boot
