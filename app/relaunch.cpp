// Placeholder until the hand-over to the installed bootstrapper is built.
#include "app/bootstrapper.h"
#include "app/error.h"

namespace ulvenor::boot {

int Bootstrapper::relaunch() {
  throw Error("relaunching is not available in this build of the Ulvenor installer");
}

}  // namespace ulvenor::boot
