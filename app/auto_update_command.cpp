// --auto-update: turns background update checks on or off and prints the setting.
#include "app/bootstrapper.h"
#include "app/exit_code.h"
#include "app/print_json.h"
#include "state/install_settings.h"

namespace ulvenor::boot {

int Bootstrapper::setAutoUpdate() {
  recordAutoUpdate(layout_, options_.autoUpdate);
  printJsonMember("autoUpdate", options_.autoUpdate);
  return kExitSuccess;
}

}  // namespace ulvenor::boot
