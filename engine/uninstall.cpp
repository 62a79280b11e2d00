#include "engine/uninstall.h"

#include <optional>
#include <string>
#include <system_error>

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

std::vector<fs::path> rootEntries(const fs::path& root) {
  std::vector<fs::path> entries;
  std::error_code error;
  fs::directory_iterator walk(root, error);
  for (; !error && walk != fs::directory_iterator(); walk.increment(error)) entries.push_back(walk->path());
  return entries;
}

// Deletes what it can of the entries the layout defines and returns the ones
// that stayed: the running bootstrapper, the open log and the held work lock
// usually wait for the scheduled removal. Anything else in the root is not
// Ulvenor's and is kept.
std::vector<RootLeftover> emptyRoot(const fs::path& root, std::vector<fs::path>& kept) {
  std::vector<RootLeftover> leftovers;
  for (const fs::path& entry : rootEntries(root)) {
    if (!isLayoutEntryName(entry.filename())) {
      logWarning("kept " + pathToUtf8(entry) + ", which is not part of the install");
      kept.push_back(entry);
      continue;
    }
    if (!removeTree(entry)) leftovers.push_back({pathToUtf8(entry), entryKind(entry)});
  }
  return leftovers;
}

// --root can name any folder. Emptying one that holds no install would
// delete the user's own files, so such a folder is only cleared when all it
// holds is what an install leaves behind (after an interrupted install or
// uninstall).
void refuseForeignFolder(const Layout& layout) {
  std::error_code error;
  fs::directory_iterator walk(layout.root, error);
  if (error) throw notInstalledError(layout);
  for (; !error && walk != fs::directory_iterator(); walk.increment(error)) {
    if (!isLayoutEntryName(walk->path().filename())) {
      throw notInstalledError(layout, "refusing to delete " + pathToUtf8(walk->path()));
    }
  }
}

}  // namespace

std::vector<fs::path> uninstall(const Layout& layout, ProgressUi& ui) {
  if (!ui.confirm("Remove Ulvenor from this computer? Your library, settings and downloads are kept.")) {
    throw Cancelled();
  }
  if (!readState(layout)) refuseForeignFolder(layout);
  const std::optional<FileLock> work = tryTakeWorkLock(layout);
  if (!work) throw Error("an Ulvenor update is running; try again when it finishes");
  // Read for its failure: an unreadable state stops the uninstall before anything goes.
  if (readState(layout)) removeIntegration(layout.root, layout.bootstrapperExe());
  logMessage("info", "uninstalling " + pathToUtf8(layout.root));
  removeRunEntry(layout.bootstrapperExe());
  std::vector<fs::path> kept;
  const std::vector<RootLeftover> leftovers = emptyRoot(layout.root, kept);
  try {
    scheduleRootRemoval(layout.root, leftovers);
  } catch (const Error& failure) {
    logWarning("cannot schedule removal of " + pathToUtf8(layout.root) + ": " + failure.what());
  }
  return kept;
}

}  // namespace ulvenor::boot
