// Where a per-user install lives when nothing else names a root.
#pragma once

#include <filesystem>

namespace ulvenor::boot {

// The per-user program folder + "Ulvenor". Throws Error when the system names
// no such folder.
std::filesystem::path defaultRoot();

}  // namespace ulvenor::boot
