/*
 * Opens the troubleshooter with the --wait-pid value and reports success once it returns.
 */
#include "app/bootstrapper.h"
#include "app/exit_code.h"
#include "ui/troubleshooter.h"

namespace ulvenor::boot {

int Bootstrapper::runTroubleshooter() {
  troubleshoot(options_.waitPid, false);
  return kExitSuccess;
}

}  // namespace ulvenor::boot
