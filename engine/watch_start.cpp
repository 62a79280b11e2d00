/*
 * Waits for the process to end and sorts the result: an exception leaves the default Unknown with
 * its message kept, while a timeout and exit code 0 both give Clean.
 */
#include "engine/watch_start.h"

#include <exception>
#include <optional>

namespace ulvenor::boot {

WatchedStart watchStart(const ProcessHandle& app, std::uint32_t milliseconds) {
  WatchedStart watched;
  std::optional<std::uint32_t> exitCode;
  try {
    exitCode = waitForExit(app, milliseconds);
  } catch (const std::exception& failure) {
    watched.failure = failure.what();
    return watched;
  }
  if (exitCode && *exitCode != 0) {
    watched.outcome = StartOutcome::Failed;
    watched.exitCode = *exitCode;
  } else {
    watched.outcome = StartOutcome::Clean;
  }
  return watched;
}

}  // namespace ulvenor::boot
