// --confirm-healthy: the application reports that its current version started well.
#include "app/bootstrapper.h"
#include "app/exit_code.h"
#include "state/lifecycle.h"

namespace ulvenor::boot {

int Bootstrapper::confirmHealthy() {
  confirmCurrentHealthy(layout_);
  return kExitSuccess;
}

}  // namespace ulvenor::boot
