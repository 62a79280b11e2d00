#include "engine/fresh_install.h"

#include <system_error>

#include "base/error.h"
#include "base/version.h"
#include "engine/self_update.h"
#include "engine/update_manager.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "state/install_state.h"
#include "state/lifecycle.h"
#include "state/update_reporter.h"
#include "state/work_lock.h"

namespace ulvenor::boot {

namespace {

// The first install.json; a state left by an interrupted install is kept as it is.
void createFirstState(const Layout& layout, const std::string& channel, const std::string& platform) {
  const FileLock lock = takeStateLock(layout);
  if (!readState(layout)) writeState(newState(channel, platform), layout);
}

// --root can name any folder. A folder that holds no install but other things
// is not taken over: the install would mix its files with the user's, and the
// uninstall could no longer tell them apart. What an interrupted install left
// is fine.
void refuseForeignFolder(const Layout& layout) {
  std::error_code error;
  if (std::filesystem::exists(layout.stateFile(), error) || std::filesystem::exists(layout.stateBackup(), error)) {
    return;
  }
  std::filesystem::directory_iterator walk(layout.root, error);
  for (; !error && walk != std::filesystem::directory_iterator(); walk.increment(error)) {
    if (isLayoutEntryName(walk->path().filename())) continue;
    throw Error("refusing to install into " + pathToUtf8(layout.root) + ": the folder already holds " +
                pathToUtf8(walk->path().filename()) + ", which is not part of an Ulvenor install");
  }
}

// Copies the running program to root/Ulvenor.exe, unless it already runs from there.
// Under the work lock: two first launches at once would otherwise write the
// same copy and fight over the replacement.
void installOwnCopy(const Layout& layout) {
  const std::filesystem::path source = ownExecutablePath();
  const std::filesystem::path target = layout.bootstrapperExe();
  if (sameFile(source, target)) return;
  const FileLock workLock = takeWorkLock(layout);
  const std::filesystem::path copy = layout.bootstrapperCopy();
  copyFile(source, copy);
  const std::filesystem::path backup = layout.bootstrapperBackup();
  replaceBootstrapper(target, copy, backup);
  std::error_code ignored;
  std::filesystem::remove(backup, ignored);
}

}  // namespace

std::string installFresh(const Layout& layout, const std::string& server, const std::string& platform,
                         const std::string& channel, ProgressUi& ui, CancelToken& cancel,
                         Downloader::SessionFactory makeSession) {
  ui.begin("Installing Ulvenor");
  ui.setStatus("Preparing");
  refuseForeignFolder(layout);
  createDirectories(layout.root);
  openLog(layout.bootstrapperLog());
  createFirstState(layout, channel, platform);
  installOwnCopy(layout);
  mutateState(layout, [&](InstallState& state) {
    state.setOrErase("bootstrapperVersion", kBootstrapperVersion);
    if (state.textOr("platform", "").empty()) state.setOrErase("platform", platform);
  });

  logMessage("info", "installing into " + pathToUtf8(layout.root));
  UpdateReporter reporter(layout, &ui);
  UpdateManager manager(layout, server, platform, std::move(makeSession));
  manager.stage(reporter, cancel, StageMode::Install);

  std::optional<InstallState> state = readState(layout);
  const std::string installed = state ? state->current() : "";
  if (installed.empty()) throw Error("the release channel has no Ulvenor build for " + platform);
  refreshIntegration(layout);
  logMessage("info", "installed " + installed);
  return installed;
}

}  // namespace ulvenor::boot
