// --uninstall: removes the install after asking, and says what was kept.
#include <cstdio>
#include <memory>

#include "app/bootstrapper.h"
#include "app/command_ui.h"
#include "app/exit_code.h"
#include "engine/uninstall.h"
#include "platform/text.h"
#include "ui/null_ui.h"

namespace ulvenor::boot {

int Bootstrapper::runUninstall() {
  // --yes answers the question in advance, wherever the command runs.
  std::unique_ptr<ProgressUi> ui = options_.yes ? makeNullUi(true) : makeCommandUi(true, options_.yes);
  const std::vector<std::filesystem::path> kept = uninstall(layout_, *ui);
  ui.reset();
  for (const std::filesystem::path& entry : kept) {
    std::fprintf(stderr, "ulvenor: kept %s, which is not part of the install\n", pathToUtf8(entry).c_str());
  }
  std::fputs("Ulvenor was removed. Your library and settings were kept.\n", stderr);
  std::fflush(stderr);
  return kExitSuccess;
}

}  // namespace ulvenor::boot
