/*
 * Passes on GetCurrentProcessId, whose DWORD already suits the return type.
 */
#include <windows.h>

#include "platform/process.h"

namespace ulvenor::boot {

std::uint32_t currentProcessId() { return GetCurrentProcessId(); }

}  // namespace ulvenor::boot
