// The ulvenor-publish command line.
#pragma once

#include <string>
#include <vector>

#include "tools/publish/command_line.h"
#include "tools/publish/encoding_options.h"

namespace ulvenor::boot::publish {

// Runs one command (arguments without the program name); the exit code.
int runPublishTool(const std::vector<std::string>& args);

// The encoding options of `release`: --no-compression, --zstd-level (1..22),
// --delta-versions (0..10), --delta-max-size; Error for a value out of range.
EncodingOptions encodingArgs(const CommandLine& line);

}  // namespace ulvenor::boot::publish
