// --status, --check-update and --update: one JSON report each on standard output.
#include <memory>

#include "app/bootstrapper.h"
#include "app/command_ui.h"
#include "app/exit_code.h"
#include "app/print_json.h"
#include "base/cancel_token.h"
#include "base/error.h"
#include "engine/update_manager.h"
#include "platform/text.h"
#include "state/update_reporter.h"

namespace ulvenor::boot {

int Bootstrapper::status() {
  std::optional<InstallState> state = readState(layout_);
  Json report = Json::object();
  // A state that names no current version reports false here, yet its members are still added
  // below.
  report["installed"] = state.has_value() && !state->current().empty();
  report["root"] = pathToUtf8(layout_.root);
  report["platform"] = platform_;
  report["bootstrapperVersion"] = kBootstrapperVersion;
  // Only a build that trusts the development key says so; a release build's report is unchanged.
  if (build::kDevelopmentKey) report["developmentKey"] = true;
  report["update"] = readUpdateState(layout_);
  // Without a recorded state these members are left out rather than printed empty, so a reader
  // must expect them to be missing.
  if (state) {
    report["channel"] = state->textOr("channel", "");
    report["current"] = state->current();
    report["previous"] = state->textOr("previous", "");
    report["pending"] = state->textOr("pending", "");
    report["installedBootstrapperVersion"] = state->textOr("bootstrapperVersion", "");
    // A state that lacks the setting reports true, the same default Options::autoUpdate has.
    report["autoUpdate"] = state->flagOr("autoUpdate", true);
    report["lastCheck"] = state->unsignedOr("lastCheck", 0);
    report["versions"] = state->listVersions();
  }
  printJson(report);
  return kExitSuccess;
}

int Bootstrapper::checkUpdate() {
  // The null interface means the check shows no progress; its only output is the report.
  UpdateReporter reporter(layout_, nullptr);
  CancelToken cancel;
  // A failed check must not leave "checking" behind for other processes to read.
  const UpdateCheck result = recordingFailure(
      reporter, [&] { return UpdateManager(layout_, options_.server, platform_).check(reporter, cancel); });
  Json report = Json::object();
  report["available"] = result.available;
  report["channel"] = result.channel;
  report["current"] = result.current;
  report["downloadBytes"] = result.downloadBytes;
  report["latest"] = result.latest;
  report["pending"] = result.pending;
  printJson(report);
  return kExitSuccess;
}

int Bootstrapper::update() {
  // No window is allowed, so without a console the update runs with the silent interface, which
  // answers yes.
  std::unique_ptr<ProgressUi> ui = makeCommandUi(false, true);
  UpdateReporter reporter(layout_, ui.get());
  CancelToken cancel;
  std::string staged = UpdateManager(layout_, options_.server, platform_).stage(reporter, cancel, StageMode::Update);
  // The progress interface is closed before the report is printed.
  ui->finish();
  // The state is read again after staging, so "pending" is what is recorded now, while "staged" is
  // what this run's stage() returned.
  std::optional<InstallState> state = readState(layout_);
  Json report = Json::object();
  report["pending"] = state ? state->textOr("pending", "") : "";
  report["staged"] = staged;
  printJson(report);
  return kExitSuccess;
}

}  // namespace ulvenor::boot
