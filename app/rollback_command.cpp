// --rollback: makes the previous version current again and prints it.
#include "app/bootstrapper.h"
#include "app/exit_code.h"
#include "app/print_json.h"
#include "state/lifecycle.h"

namespace ulvenor::boot {

int Bootstrapper::runRollback() {
  printJsonMember("current", rollback(layout_, "requested"));
  return kExitSuccess;
}

}  // namespace ulvenor::boot
