// Commands whose handlers are not part of this build yet. Each fails plainly
// instead of pretending to succeed; a handler moves to its own file when built.
#include "app/bootstrapper.h"
#include "app/error.h"

namespace ulvenor::boot {

namespace {

[[noreturn]] void notAvailable(const char* command) {
  throw Error(std::string(command) + " is not available in this build of the Ulvenor installer");
}

}  // namespace

int Bootstrapper::launch() { notAvailable("--launch"); }
int Bootstrapper::install() { notAvailable("--install"); }
int Bootstrapper::checkUpdate() { notAvailable("--check-update"); }
int Bootstrapper::update() { notAvailable("--update"); }
int Bootstrapper::runUpdateOnExit() { notAvailable("--update-on-exit"); }
int Bootstrapper::status() { notAvailable("--status"); }
int Bootstrapper::runRepair() { notAvailable("--repair"); }
int Bootstrapper::runRollback() { notAvailable("--rollback"); }
int Bootstrapper::setChannel(bool) { notAvailable("--channel"); }
int Bootstrapper::setAutoUpdate() { notAvailable("--auto-update"); }
int Bootstrapper::confirmHealthy() { notAvailable("--confirm-healthy"); }
int Bootstrapper::runCancel() { notAvailable("--cancel"); }
int Bootstrapper::runUninstall() { notAvailable("--uninstall"); }
int Bootstrapper::backgroundUpdate() { notAvailable("--background-update"); }

}  // namespace ulvenor::boot
