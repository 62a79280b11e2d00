// Placeholder until this command is built: it fails plainly instead of
// pretending to succeed.
#include "app/bootstrapper.h"
#include "app/error.h"

namespace ulvenor::boot {

int Bootstrapper::launch() {
  throw Error("--launch is not available in this build of the Ulvenor installer");
}
int Bootstrapper::startAndWatch() {
  throw Error("--launch is not available in this build of the Ulvenor installer");
}
bool Bootstrapper::runningInstalledCopy() const { return true; }
void Bootstrapper::spawnBackgroundUpdate(const InstallState&) {}

}  // namespace ulvenor::boot
