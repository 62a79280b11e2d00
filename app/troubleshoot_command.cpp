#include "app/bootstrapper.h"
#include "ui/troubleshooter.h"

namespace ulvenor::boot {

int Bootstrapper::runTroubleshooter() {
  troubleshoot(options_.waitPid, false);
  return 0;
}

}  // namespace ulvenor::boot
