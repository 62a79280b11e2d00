/*
 * Casts getpid's signed pid_t to the unsigned id shared across platforms.
 */
#include <unistd.h>

#include "platform/process.h"

namespace ulvenor::boot {

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(getpid()); }

}  // namespace ulvenor::boot
