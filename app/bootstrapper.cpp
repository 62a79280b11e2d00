/*
 * Turns one command line into one process exit code. run() parses the options, resolves the
 * install root, opens the log there if the directory exists, and passes control to runGuarded(),
 * which calls dispatch() and maps whatever a handler throws to an exit code. The handlers read
 * options_, layout_ and platform_, so these must be filled before dispatch() runs.
 */
#include "app/bootstrapper.h"
#include "app/exit_code.h"

#include <cstdio>
#include <filesystem>

#include "base/error.h"
#include "log/log.h"
#include "platform/console.h"
#include "ui/desktop_error.h"

namespace ulvenor::boot {

namespace {

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Commands whose failures are shown in a message box when there is no console.
bool showsDesktopErrors(Command command) {
  return command == Command::Launch || command == Command::Install || command == Command::Repair;
}

}  // namespace

int Bootstrapper::prepare() {
  try {
    options_ = parseOptions(args_);
    setVerbose(options_.verbose);
    if (options_.command == Command::Help) {
      writeStdout(kUsageText);
      return kExitSuccess;
    }
    if (options_.command == Command::Version) {
      writeStdout(std::string(kBootstrapperVersion) + "\n");
      return kExitSuccess;
    }
    platform_ = kPlatform;
  } catch (const std::exception& failure) {
    // kUsageText is a string_view, so its length is passed explicitly rather than relying on a
    // terminating null.
    std::fprintf(stderr, "ulvenor: %s\n\n%.*s", failure.what(), static_cast<int>(kUsageText.size()),
                 kUsageText.data());
    std::fflush(stderr);
    return kExitUsage;
  }
  return -1;
}

int Bootstrapper::run() {
  // Help and version give 0 and a parse error gives 2, so they end here before any root is
  // resolved; -1 continues.
  if (int code = prepare(); code >= 0) return code;
  try {
    layout_.root = resolveRoot(options_.root);
  } catch (const std::exception& failure) {
    // No root means no log file; the message still reaches standard error.
    logMessage("error", failure.what());
    return kExitFailure;
  }
  std::error_code ignored;
  // This line is outside both guards. The error_code overload turns a failed lookup into "no
  // directory" instead of an exception nobody catches.
  if (std::filesystem::is_directory(layout_.root, ignored)) openLog(layout_.bootstrapperLog());
  return runGuarded();
}

int Bootstrapper::runGuarded() {
  try {
    return dispatch();
  } catch (const Relaunch&) {
    logMessage("info", "relaunching the updated bootstrapper");
    // Outside the guard above: a failed hand-over still ends the run in order.
    try {
      return relaunch();
    } catch (const std::exception& failure) {
      logMessage("error", failure.what());
      return kExitFailure;
    }
  } catch (const Cancelled&) {
    logMessage("info", "cancelled");
    return kExitCancelled;
  } catch (const std::exception& failure) {
    return reportFailure(failure);
  }
}

int Bootstrapper::reportFailure(const std::exception& failure) {
  logMessage("error", failure.what());
  if (!hasConsole() && showsDesktopErrors(options_.command)) showDesktopError(failure.what());
  // The exception arrives by reference, so its dynamic type survives: TooOld gives 4, anything
  // else 1.
  return dynamic_cast<const TooOld*>(&failure) != nullptr ? kExitTooOld : kExitFailure;
}

int Bootstrapper::dispatch() {
  if (platform_.empty()) throw Error("this platform is not supported by the Ulvenor installer");
  // A channel named beside another command switches an existing install
  // first; without an install only a fresh install uses it.
  if (options_.channel && options_.command != Command::Channel && readState(layout_)) setChannel(false);
  switch (options_.command) {
    case Command::Launch: return launch();
    case Command::Install: return install();
    case Command::Troubleshoot: return runTroubleshooter();
    case Command::CheckUpdate: return checkUpdate();
    case Command::Update: return update();
    case Command::UpdateOnExit: return runUpdateOnExit();
    case Command::Status: return status();
    case Command::Repair: return runRepair();
    case Command::Rollback: return runRollback();
    // As the command itself it prints the recorded name; the switch above passes false, leaving
    // standard output to the other command.
    case Command::Channel: return setChannel(true);
    case Command::AutoUpdate: return setAutoUpdate();
    case Command::ConfirmHealthy: return confirmHealthy();
    case Command::Cancel: return runCancel();
    case Command::Uninstall: return runUninstall();
    case Command::BackgroundUpdate: return backgroundUpdate();
    // prepare() has already answered these two; they are listed so the switch covers each Command.
    case Command::Help:
    case Command::Version: break;
  }
  return kExitSuccess;
}

}  // namespace ulvenor::boot
