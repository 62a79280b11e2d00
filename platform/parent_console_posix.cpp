#include "platform/parent_console.h"

namespace ulvenor::boot {

// A process here inherits its parent's terminal with its standard handles.
void attachToParentConsole() {}

}  // namespace ulvenor::boot
