// Placeholder until this command is built: it fails plainly instead of
// pretending to succeed.
#include "app/bootstrapper.h"
#include "app/error.h"

namespace ulvenor::boot {

int Bootstrapper::runRollback() {
  throw Error("--rollback is not available in this build of the Ulvenor installer");
}
int Bootstrapper::setChannel(bool) {
  throw Error("--channel is not available in this build of the Ulvenor installer");
}
int Bootstrapper::setAutoUpdate() {
  throw Error("--auto-update is not available in this build of the Ulvenor installer");
}
int Bootstrapper::confirmHealthy() {
  throw Error("--confirm-healthy is not available in this build of the Ulvenor installer");
}
int Bootstrapper::runCancel() {
  throw Error("--cancel is not available in this build of the Ulvenor installer");
}

}  // namespace ulvenor::boot
