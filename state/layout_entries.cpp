/*
 * Tells whether a name is one the install layout uses itself. The name is lowercased and compared
 * with a list built from a Layout without a root; if none matches, a second test accepts a
 * moved-aside bootstrapper name followed by a number. Both sides go through the same lowercasing,
 * so ASCII case never decides.
 */
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "state/layout.h"

namespace ulvenor::boot {

namespace {

std::string asciiLower(std::string text) {
  for (char& c : text) {
    // Bytes of multi-byte UTF-8 characters lie outside A to Z and stay as they are, so names that
    // differ in the case of an accented letter remain different.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string lowerName(const std::filesystem::path& path) { return asciiLower(pathToUtf8(path)); }

// The entries that may carry a process number (processAsidePathFor): the
// names a replaced bootstrapper is moved to.
bool isProcessAside(std::string_view name) {
  const Layout names{};
  for (const std::filesystem::path& aside : {names.bootstrapperOld(), names.bootstrapperBackup()}) {
    const std::string prefix = lowerName(aside) + ".";
    // The size test demands something after the dot. Without it an empty number would pass below,
    // since find_first_not_of finds no wrong character in it.
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    const std::string_view number = name.substr(prefix.size());
    // After the prefix, "412" matches but "412a" and "4.1" do not.
    if (number.find_first_not_of("0123456789") == std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool isLayoutEntryName(const std::filesystem::path& name) {
  // Built once, at the first call; later calls only compare.
  static const std::vector<std::string> kEntries = [] {
    const Layout names{};  // an empty root: each entry is its bare name
    std::vector<std::string> entries;
    for (const std::filesystem::path& entry :
         {names.stateFile(), names.stateBackup(), names.stateFileTemporary(), names.stateFileDamaged(),
          names.stateBackupDamaged(), names.stateLock(), names.workLock(), names.updateStateFile(),
          names.updateStateTemporary(), names.versionsDir(), names.componentsDir(), names.manifestsDir(),
          names.cacheDir(), names.logsDir(), names.bootstrapperExe(), names.bootstrapperCopy(),
          names.bootstrapperBackup(), names.bootstrapperNew(), names.bootstrapperOld()}) {
      entries.push_back(lowerName(entry));
    }
    return entries;
  }();
  const std::string lower = lowerName(name);
  for (const std::string& entry : kEntries) {
    if (lower == entry) return true;
  }
  return isProcessAside(lower);
}

}  // namespace ulvenor::boot
