// Placeholder until this command is built: it fails plainly instead of
// pretending to succeed.
#include "app/bootstrapper.h"
#include "app/error.h"

namespace ulvenor::boot {

int Bootstrapper::checkUpdate() {
  throw Error("--check-update is not available in this build of the Ulvenor installer");
}
int Bootstrapper::update() {
  throw Error("--update is not available in this build of the Ulvenor installer");
}
int Bootstrapper::status() {
  throw Error("--status is not available in this build of the Ulvenor installer");
}

}  // namespace ulvenor::boot
