// --check-update: whether the channel offers a newer version, as one JSON report.
#include "app/bootstrapper.h"
#include "app/exit_code.h"
#include "app/print_json.h"
#include "base/cancel_token.h"
#include "engine/update_manager.h"
#include "state/update_reporter.h"

namespace ulvenor::boot {

int Bootstrapper::checkUpdate() {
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

}  // namespace ulvenor::boot
