/*
 * Starts a detached shell that waits two seconds, deletes the leftovers and then the root; a
 * failed start is only logged.
 */
#include "app/error.h"
#include "engine/root_removal.h"
#include "log/log.h"
#include "platform/process.h"
#include "platform/text.h"

namespace ulvenor::boot {

// The shell gets the paths as positional arguments, never as script text.
void scheduleRootRemoval(const std::filesystem::path& root, const std::vector<RootLeftover>& leftovers) {
  ProcessSpec spec;
  // The word after the script becomes $0, so the root is $1. After the shift "$@" holds just the
  // leftovers, and rmdir spares a root that still has entries.
  spec.args = {"-c", "sleep 2; root=$1; shift; rm -rf -- \"$@\"; rmdir -- \"$root\"", "ulvenor-uninstall",
               root.string()};
  for (const RootLeftover& leftover : leftovers) spec.args.push_back(leftover.path);
  spec.workingDirectory = "/";
  spec.detached = true;
  try {
    startProcess("/bin/sh", spec);
  } catch (const Error& failure) {
    logWarning("cannot schedule removal of " + pathToUtf8(root) + ": " + failure.what());
  }
}

}  // namespace ulvenor::boot
