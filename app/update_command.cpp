// --update: stages the channel's newest version for the next start and reports it as JSON.
#include <memory>

#include "app/bootstrapper.h"
#include "app/exit_code.h"
#include "app/command_ui.h"
#include "app/print_json.h"
#include "base/cancel_token.h"
#include "engine/update_manager.h"
#include "state/update_reporter.h"

namespace ulvenor::boot {

int Bootstrapper::update() {
  std::unique_ptr<ProgressUi> ui = makeCommandUi(false, true);
  UpdateReporter reporter(layout_, ui.get());
  CancelToken cancel;
  std::string staged = UpdateManager(layout_, options_.server, platform_).stage(reporter, cancel, StageMode::Update);
  ui->finish();
  std::optional<InstallState> state = readState(layout_);
  Json report = Json::object();
  report["pending"] = state ? state->textOr("pending", "") : "";
  report["staged"] = staged;
  printJson(report);
  return kExitSuccess;
}

}  // namespace ulvenor::boot
