// One run of the bootstrapper: command line in, exit code out.
#pragma once

#include <string>
#include <vector>

#include "app/options.h"
#include "base/version.h"
#include "state/install_state.h"
#include "state/layout.h"

namespace ulvenor::boot {

class Bootstrapper {
 public:
  explicit Bootstrapper(std::vector<std::string> args) : args_(std::move(args)) {}

  int run();
  int dispatch();

 private:
  // Parse, verbose flag, --help and --version; 2 after a command-line error,
  // -1 when the run goes on.
  int prepare();
  int runGuarded();
  int reportFailure(const std::exception& failure);

  // Command handlers, one file each under app/; each returns the exit code.
  int launch();
  int install();
  int runTroubleshooter();
  int checkUpdate();
  int update();
  int runUpdateOnExit();
  int status();
  int runRepair();
  int runRollback();
  int setChannel(bool report);
  int setAutoUpdate();
  int confirmHealthy();
  int runCancel();
  int runUninstall();
  int backgroundUpdate();

  // Launch helpers.
  int startAndWatch();
  // Runs root/Ulvenor.exe with this run's arguments and returns its exit code.
  int relaunch();

  std::vector<std::string> args_;
  Options options_;
  Layout layout_;
  std::string platform_;
};

}  // namespace ulvenor::boot
