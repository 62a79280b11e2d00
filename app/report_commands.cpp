// --status, --check-update and --update: one JSON report each on standard output.
#include <memory>

#include "app/bootstrapper.h"
#include "app/cancel_token.h"
#include "app/command_ui.h"
#include "app/error.h"
#include "app/print_json.h"
#include "engine/update_manager.h"
#include "platform/text.h"
#include "state/update_reporter.h"

namespace ulvenor::boot {

int Bootstrapper::status() {
  std::optional<InstallState> state = readState(layout_);
  Json report = Json::object();
  report["installed"] = state.has_value() && !state->current().empty();
  report["root"] = pathToUtf8(layout_.root);
  report["platform"] = platform_;
  report["bootstrapperVersion"] = kBootstrapperVersion;
  report["update"] = readUpdateState(layout_);
  if (state) {
    report["channel"] = state->textOr("channel", "");
    report["current"] = state->current();
    report["previous"] = state->textOr("previous", "");
    report["pending"] = state->textOr("pending", "");
    report["installedBootstrapperVersion"] = state->textOr("bootstrapperVersion", "");
    report["autoUpdate"] = state->flagOr("autoUpdate", true);
    report["lastCheck"] = state->unsignedOr("lastCheck", 0);
    report["versions"] = state->listVersions();
  }
  printJson(report);
  return 0;
}

int Bootstrapper::checkUpdate() {
  UpdateReporter reporter(layout_, nullptr);
  CancelToken cancel;
  UpdateCheck result = UpdateManager(layout_, options_.server, platform_).check(reporter, cancel);
  Json report = Json::object();
  report["available"] = result.available;
  report["channel"] = result.channel;
  report["current"] = result.current;
  report["downloadBytes"] = result.downloadBytes;
  report["latest"] = result.latest;
  report["pending"] = result.pending;
  printJson(report);
  return 0;
}

int Bootstrapper::update() {
  std::unique_ptr<ProgressUi> ui = makeCommandUi(false, true);
  UpdateReporter reporter(layout_, ui.get());
  CancelToken cancel;
  return recordingFailure(reporter, [&] {
    std::string staged = UpdateManager(layout_, options_.server, platform_).stage(reporter, cancel, StageMode::Update);
    ui->finish();
    std::optional<InstallState> state = readState(layout_);
    Json report = Json::object();
    report["pending"] = state ? state->textOr("pending", "") : "";
    report["staged"] = staged;
    printJson(report);
    return 0;
  });
}

}  // namespace ulvenor::boot
