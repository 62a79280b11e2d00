// --channel: moves the install to another release channel and prints the
// channel recorded. Beside another command the move comes first, silently.
#include "app/bootstrapper.h"
#include "app/exit_code.h"
#include "app/options.h"
#include "app/print_json.h"
#include "state/install_settings.h"

namespace ulvenor::boot {

int Bootstrapper::setChannel(bool report) {
  const std::string name = options_.channel.value_or("");
  checkChannelName(name);
  const std::string recorded = switchChannel(layout_, name);
  if (report) printJsonMember("channel", recorded);
  return kExitSuccess;
}

}  // namespace ulvenor::boot
