// The process's exit codes; a relaunched bootstrapper's own code passes through as it is.
#pragma once

namespace ulvenor::boot {

enum ExitCode : int {
  kExitSuccess = 0,
  kExitFailure = 1,  // any failure not listed below; an application that closed while starting
  kExitUsage = 2,    // the command line cannot be parsed
  kExitCancelled = 3,
  kExitTooOld = 4,   // the release needs a newer bootstrapper
};

}  // namespace ulvenor::boot
