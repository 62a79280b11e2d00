// The command line: one command, a few options and the application's arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenor::boot {

enum class Command : int {
  Launch = 0,
  Install = 1,
  Troubleshoot = 2,
  CheckUpdate = 3,
  Update = 4,
  UpdateOnExit = 5,
  Status = 6,
  Repair = 7,
  Rollback = 8,
  Channel = 9,
  AutoUpdate = 10,
  ConfirmHealthy = 11,
  Cancel = 12,
  Uninstall = 13,
  BackgroundUpdate = 14,
  Help = 15,
  Version = 16,
};

struct Options {
  Command command = Command::Launch;
  std::optional<std::string> root;
  std::string server;  // the build's default release server unless --server
  std::optional<std::string> channel;
  bool autoUpdate = true;
  std::int32_t waitPid = 0;
  bool noLaunch = false;
  bool yes = false;
  bool verbose = false;
  std::vector<std::string> appArgs;

  Options();
};

// Throws Error with the command-line messages, or the standard conversion errors of --wait-pid.
Options parseOptions(const std::vector<std::string>& args);

// Throws Error "invalid channel name \"NAME\"" unless the --channel value can
// name a release channel (isSafeName). Checked before anything records it.
void checkChannelName(std::string_view name);

extern const std::string_view kUsageText;

}  // namespace ulvenor::boot
