#include "app/error.h"
#include "engine/root_removal.h"
#include "log/log.h"
#include "platform/process.h"
#include "platform/text.h"

namespace ulvenor::boot {

// The shell gets the root as a positional argument, never as script text.
void scheduleRootRemoval(const std::filesystem::path& root) {
  ProcessSpec spec;
  spec.args = {"-c", "sleep 2; rm -rf -- \"$1\"", "ulvenor-uninstall", root.string()};
  spec.workingDirectory = "/";
  spec.detached = true;
  try {
    startProcess("/bin/sh", spec);
  } catch (const Error& failure) {
    logWarning("cannot schedule removal of " + pathToUtf8(root) + ": " + failure.what());
  }
}

}  // namespace ulvenor::boot
