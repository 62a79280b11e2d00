// Watching the application's first moments, to tell a clean start from a
// failed one, and either from a start that could not be watched.
#pragma once

#include <cstdint>
#include <string>

#include "platform/process.h"

namespace ulvenor::boot {

enum class StartOutcome {
  Clean,    // still running at the end of the watch, or ended with exit code 0
  Failed,   // ended within the watch with another exit code
  Unknown,  // the wait failed: nothing is known about the start
};

struct WatchedStart {
  StartOutcome outcome = StartOutcome::Unknown;
  std::uint32_t exitCode = 0;  // when Failed
  std::string failure;         // when Unknown: why the wait failed
};

// Waits up to `milliseconds` for the application to end. Never throws.
WatchedStart watchStart(const ProcessHandle& app, std::uint32_t milliseconds);

}  // namespace ulvenor::boot
