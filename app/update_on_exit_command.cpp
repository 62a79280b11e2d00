// --update-on-exit: once the running application has ended, switch to the
// staged version and (unless told not to) start it.
#include "app/bootstrapper.h"
#include "app/exit_code.h"
#include "base/error.h"
#include "platform/process.h"
#include "state/lifecycle.h"

namespace ulvenor::boot {

namespace {

constexpr std::uint32_t kExitWaitMs = 600000;

}  // namespace

int Bootstrapper::runUpdateOnExit() {
  if (options_.waitPid > 0 && !waitForProcessExit(options_.waitPid, kExitWaitMs)) {
    throw Error("Ulvenor did not exit; the update stays staged for the next launch");
  }
  if (options_.noLaunch) {
    activatePending(layout_);
    return kExitSuccess;
  }
  return launch();
}

}  // namespace ulvenor::boot
