// --rollback, --channel, --auto-update, --confirm-healthy and --cancel: short
// commands that change an existing install without starting the application.
#include <string>

#include "app/bootstrapper.h"
#include "app/exit_code.h"
#include "app/print_json.h"
#include "base/error.h"
#include "platform/files.h"
#include "platform/path_safety.h"
#include "state/install_state.h"
#include "state/lifecycle.h"

namespace ulvenor::boot {

namespace {

void printMember(const char* name, Json value) {
  Json document = Json::object();
  document[name] = std::move(value);
  printJson(document);
}

}  // namespace

int Bootstrapper::runRollback() {
  printMember("current", rollback(layout_, "requested"));
  return kExitSuccess;
}

int Bootstrapper::setChannel(bool report) {
  const std::string name = options_.channel.value_or("");
  checkChannelName(name);
  InstallState written = mutateState(layout_, [&](InstallState& state) {
    if (state.textOr("channel", "") == name) return;
    state.setOrErase("channel", name);
    // The next staging may then accept a lower version from the new channel,
    // and the next launch checks at once.
    state.setChannelChanged(true);
    state.setLastCheck(0);
  });
  if (report) printMember("channel", written.textOr("channel", ""));
  return kExitSuccess;
}

int Bootstrapper::setAutoUpdate() {
  mutateState(layout_, [&](InstallState& state) { state.setAutoUpdate(options_.autoUpdate); });
  printMember("autoUpdate", options_.autoUpdate);
  return kExitSuccess;
}

int Bootstrapper::confirmHealthy() {
  mutateState(layout_, [](InstallState& state) {
    const std::string current = state.current();
    if (!current.empty()) state.markHealthy(current);
  });
  return kExitSuccess;
}

int Bootstrapper::runCancel() {
  writeFileAtomic(layout_.cancelFile(), "cancel\n");
  return kExitSuccess;
}

}  // namespace ulvenor::boot
