#include "state/layout.h"

#include <string>

#include "app/error.h"
#include "app/options.h"
#include "platform/process.h"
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

fs::path resolveRoot(const Options& options) {
  if (options.root) {
    // The system's own message for this names no path and no option.
    if (options.root->empty()) throw Error("the install directory given with --root is empty");
    return fs::absolute(pathFromUtf8(*options.root));
  }
  fs::path ownDir = ownExecutablePath().parent_path();
  std::error_code ignored;
  if (!ownDir.empty() && fs::exists(ownDir / "install.json", ignored)) return ownDir;
  return defaultRoot();
}

fs::path programsUnderLocalAppData() {
  const Environment environment = currentEnvironment();
  const auto found = environment.find(environmentName(environment, "LOCALAPPDATA"));
  // An empty value names no folder: "Programs" alone would be a relative root.
  if (found == environment.end() || found->second.empty()) throw Error("cannot find the user's program folder");
  return pathFromUtf8(found->second) / "Programs";
}

}  // namespace ulvenor::boot
