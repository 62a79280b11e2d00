// --uninstall: removes the install after asking, and says what was kept.
#include <cstdio>
#include <memory>

#include "app/bootstrapper.h"
#include "app/command_ui.h"
#include "app/exit_code.h"
#include "engine/uninstall.h"
#include "ui/null_ui.h"

namespace ulvenor::boot {

int Bootstrapper::runUninstall() {
  // --yes answers the question in advance, wherever the command runs.
  std::unique_ptr<ProgressUi> ui = options_.yes ? makeNullUi(true) : makeCommandUi(true, options_.yes);
  uninstall(layout_, *ui);
  ui.reset();
  std::fputs("Ulvenor was removed. Your library and settings were kept.\n", stderr);
  std::fflush(stderr);
  return kExitSuccess;
}

}  // namespace ulvenor::boot
