#include "engine/uninstall.h"

#include <optional>
#include <system_error>
#include <vector>

#include "app/error.h"
#include "engine/root_removal.h"
#include "log/log.h"
#include "platform/desktop_integration.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "state/install_state.h"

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

}  // namespace

void uninstall(const Layout& layout, ProgressUi& ui) {
  if (!ui.confirm("Remove Ulvenor from this computer? Your library, settings and downloads are kept.")) {
    throw Cancelled();
  }
  std::optional<FileLock> work = tryLockFile(layout.workLock());
  if (!work) throw Error("an Ulvenor update is running; try again when it finishes");
  if (std::optional<InstallState> state = readState(layout)) removeCreatedItems(state->createdItems());
  logMessage("info", "uninstalling " + pathToUtf8(layout.root));
  removeRunEntry(layout.root);
  emptyRoot(layout.root);
  scheduleRootRemoval(layout.root);
}

}  // namespace ulvenor::boot
