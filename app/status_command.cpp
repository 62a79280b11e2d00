// --status: what is installed in the root and how its updates stand, as one JSON report.
#include "app/bootstrapper.h"
#include "app/exit_code.h"
#include "app/print_json.h"
#include "base/version.h"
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
  // Only a build that trusts the development key says so; a release build's report is unchanged.
  if (build::kDevelopmentKey) report["developmentKey"] = true;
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
  return kExitSuccess;
}

}  // namespace ulvenor::boot
