// --install: a fresh install when the root holds none, then the application.
#include <memory>

#include "app/bootstrapper.h"
#include "app/command_ui.h"
#include "app/exit_code.h"
#include "base/cancel_token.h"
#include "engine/fresh_install.h"
#include "engine/launch.h"

namespace ulvenor::boot {

namespace {

// Closes the progress interface when the install ends, also by a failure.
class FinishOnExit {
 public:
  explicit FinishOnExit(ProgressUi& ui) : ui_(ui) {}
  ~FinishOnExit() { ui_.finish(); }
  FinishOnExit(const FinishOnExit&) = delete;
  FinishOnExit& operator=(const FinishOnExit&) = delete;

 private:
  ProgressUi& ui_;
};

}  // namespace

int Bootstrapper::install() {
  std::optional<InstallState> state = readState(layout_);
  const bool installed = state && !state->current().empty();
  if (!installed) {
    // The first install.json records the channel: a name that is no channel
    // would make every later install fail.
    if (options_.channel) checkChannelName(*options_.channel);
    std::unique_ptr<ProgressUi> ui = makeCommandUi(true, true);
    FinishOnExit finish(*ui);
    CancelToken cancel;
    installFresh(layout_, options_.server, platform_, options_.channel.value_or("stable"), *ui, cancel);
  } else if (!runsInstalledCopy(layout_)) {
    return relaunch();
  }
  if (options_.noLaunch) return kExitSuccess;
  return startAndWatch();
}

}  // namespace ulvenor::boot
