// The ulvenor-publish command line.
#pragma once

#include <string>
#include <vector>

namespace ulvenor::boot::publish {

// Runs one command (arguments without the program name); the exit code.
int runPublishTool(const std::vector<std::string>& args);

}  // namespace ulvenor::boot::publish
