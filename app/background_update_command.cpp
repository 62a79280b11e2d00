// --background-update: the detached staging run the launcher starts, followed
// by the clean-up of versions nothing needs any more.
#include "app/bootstrapper.h"
#include "app/exit_code.h"
#include "engine/background_check.h"

namespace ulvenor::boot {

int Bootstrapper::backgroundUpdate() {
  switch (runBackgroundUpdate(layout_, options_.server, platform_)) {
    case BackgroundOutcome::Done: return kExitSuccess;
    case BackgroundOutcome::Cancelled: return kExitCancelled;
    case BackgroundOutcome::Failed: break;
  }
  return kExitFailure;
}

}  // namespace ulvenor::boot
