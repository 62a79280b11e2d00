#include "platform/console.h"

#include <unistd.h>

namespace ulvenor::boot {

// A process here inherits its parent's terminal with its standard handles.
void attachToParentConsole() {}

bool attachedToConsole = false;

bool hasConsole() { return attachedToConsole || isatty(STDERR_FILENO) == 1; }

}  // namespace ulvenor::boot
