#include "platform/process.h"
#include "platform/root_removal.h"

namespace ulvenor::boot {

// The shell gets the root as a positional argument, never as script text.
void scheduleRootRemoval(const std::filesystem::path& root) {
  ProcessSpec spec;
  spec.args = {"-c", "sleep 2; rm -rf -- \"$1\"", "ulvenor-uninstall", root.string()};
  spec.workingDirectory = "/";
  spec.detached = true;
  startProcess("/bin/sh", spec);
}

}  // namespace ulvenor::boot
