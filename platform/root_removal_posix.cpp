#include "platform/process.h"
#include "platform/root_removal.h"

namespace ulvenor::boot {

// The shell gets the paths as positional arguments, never as script text.
void scheduleRootRemoval(const std::filesystem::path& root, const std::vector<RootLeftover>& leftovers) {
  ProcessSpec spec;
  spec.args = {"-c", "sleep 2; root=$1; shift; rm -rf -- \"$@\"; rmdir -- \"$root\"", "ulvenor-uninstall",
               root.string()};
  for (const RootLeftover& leftover : leftovers) spec.args.push_back(leftover.path);
  spec.workingDirectory = "/";
  spec.detached = true;
  startProcess("/bin/sh", spec);
}

}  // namespace ulvenor::boot
