/*
 * Makes the troubleshooter a no-op that ignores both its arguments.
 */
#include "ui/troubleshooter.h"

namespace ulvenor::boot {

void troubleshoot(std::int32_t, bool) {}

}  // namespace ulvenor::boot
