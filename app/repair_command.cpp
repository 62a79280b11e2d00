#include <memory>
#include <string>

#include "app/bootstrapper.h"
#include "app/command_ui.h"
#include "app/exit_code.h"
#include "app/print_json.h"
#include "base/cancel_token.h"
#include "engine/repair.h"
#include "log/log.h"
#include "state/update_reporter.h"

namespace ulvenor::boot {

// Also run by the launcher for an incomplete current version; only the
// --repair command itself prints the result.
int Bootstrapper::runRepair() {
  const std::unique_ptr<ProgressUi> ui = makeCommandUi(true, true);
  ui->begin("Repairing Ulvenor");
  UpdateReporter reporter(layout_, ui.get());
  CancelToken cancel;
  const RepairResult result = repair(layout_, options_.server, platform_, reporter, cancel);
  ui->finish();
  logMessage("info", "repair finished: " + std::to_string(result.repaired) + " files rebuilt");
  if (options_.command == Command::Repair) {
    printJson({{"checked", result.checked}, {"downloadBytes", result.downloadBytes}, {"repaired", result.repaired}});
  }
  return kExitSuccess;
}

}  // namespace ulvenor::boot
