// --cancel: asks the running update or repair of this install to stop.
#include "app/bootstrapper.h"
#include "app/exit_code.h"
#include "state/work_lock.h"

namespace ulvenor::boot {

int Bootstrapper::runCancel() {
  requestCancel(layout_);
  return kExitSuccess;
}

}  // namespace ulvenor::boot
