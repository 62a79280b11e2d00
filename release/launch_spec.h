// How a release's application is started: executable, arguments, environment.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.h"

namespace ulvenor::boot {

struct LaunchSpec {
  std::string executable;  // relative to the version directory, "/"-separated
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::pair<std::string, std::vector<std::string>>> prependPaths;
  Json raw;  // the launch value as parsed, stored with the installed version
};

// Throws Error for anything checkLaunchValue refuses, and for an executable
// that is a batch file (".bat" or ".cmd" in any letter case).
LaunchSpec parseLaunchSpec(const Json& json);
// A literal, or "{app}", "{root}", "{component:name}" optionally followed by
// "/" and a safe relative path. Path values must use a placeholder; no value
// may hold a control character (bytes below 0x20 and 0x7F).
void checkLaunchValue(std::string_view value, bool isPath);
// 1-127 ASCII letters, digits and "_".
bool isEnvName(std::string_view name);

}  // namespace ulvenor::boot
