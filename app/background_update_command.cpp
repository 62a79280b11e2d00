// Placeholder until this command is built: it fails plainly instead of
// pretending to succeed.
#include "app/bootstrapper.h"
#include "app/error.h"

namespace ulvenor::boot {

int Bootstrapper::backgroundUpdate() {
  throw Error("--background-update is not available in this build of the Ulvenor installer");
}

}  // namespace ulvenor::boot
