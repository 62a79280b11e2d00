#include "engine/uninstall.h"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "log/log.h"
#include "platform/desktop_integration.h"
#include "platform/files.h"
#include "platform/root_removal.h"
#include "platform/text.h"
#include "state/install_state.h"
#include "state/work_lock.h"

namespace ulvenor::boot {

namespace {

namespace fs = std::filesystem;

// Deletes what it can directly inside the root. The running bootstrapper, the
// open log and the held work lock usually stay until the scheduled removal.
void emptyRoot(const fs::path& root) {
  std::vector<fs::path> entries;
  std::error_code error;
  fs::directory_iterator walk(root, error);
  for (; !error && walk != fs::directory_iterator(); walk.increment(error)) entries.push_back(walk->path());
  for (const fs::path& entry : entries) removeTree(entry);
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerName(const fs::path& entry) {
  std::string name = pathToUtf8(entry.filename());
  for (char& c : name) c = asciiLower(c);
  return name;
}

// Names an install root holds: its files, folders, the temporaries of atomic
// writes and the bootstrapper's siblings from a self-update or fresh install.
bool isInstallEntry(const fs::path& entry) {
  static const char* const kNames[] = {
      "install.json", "install.json.bak", "install.json.tmp", "update-state.json", "update-state.json.tmp",
      ".state.lock",  ".work.lock",       "versions",         "components",        "cache",
      "logs",         "manifests",        "ulvenor.exe",      "ulvenor.exe.copy",  "ulvenor.exe.bak",
      "ulvenor.new.exe"};
  const std::string name = lowerName(entry);
  for (const char* known : kNames) {
    if (name == known) return true;
  }
  return name.rfind("ulvenor.old.exe", 0) == 0;
}

// --root can name any folder. Emptying one that holds no install would
// delete the user's own files, so such a folder is only cleared when all it
// holds is what an install leaves behind (after an interrupted install or
// uninstall).
void refuseForeignFolder(const Layout& layout) {
  std::error_code error;
  fs::directory_iterator walk(layout.root, error);
  if (error) throw Error("Ulvenor is not installed in " + pathToUtf8(layout.root));
  for (; !error && walk != fs::directory_iterator(); walk.increment(error)) {
    if (!isInstallEntry(walk->path())) {
      throw Error("Ulvenor is not installed in " + pathToUtf8(layout.root) + "; refusing to delete " +
                  pathToUtf8(walk->path()));
    }
  }
}

}  // namespace

void uninstall(const Layout& layout, ProgressUi& ui) {
  if (!ui.confirm("Remove Ulvenor from this computer? Your library, settings and downloads are kept.")) {
    throw Cancelled();
  }
  if (!readState(layout)) refuseForeignFolder(layout);
  const std::optional<FileLock> work = tryTakeWorkLock(layout);
  if (!work) throw Error("an Ulvenor update is running; try again when it finishes");
  if (std::optional<InstallState> state = readState(layout)) removeCreatedItems(state->createdItems());
  logMessage("info", "uninstalling " + pathToUtf8(layout.root));
  removeRunEntry(layout.root);
  emptyRoot(layout.root);
  try {
    scheduleRootRemoval(layout.root);
  } catch (const Error& failure) {
    logWarning("cannot schedule removal of " + pathToUtf8(layout.root) + ": " + failure.what());
  }
}

}  // namespace ulvenor::boot
