// Where a per-user install lives when nothing else names a root.
#pragma once

#include <filesystem>

namespace ulvenor::boot {

// The per-user program folder + "Ulvenor". Throws Error when the system names
// no such folder.
std::filesystem::path defaultRoot();

// %LOCALAPPDATA%\Programs, the per-user program folder when the shell cannot
// name it. Throws Error "cannot find the user's program folder" when
// LOCALAPPDATA is unset or empty.
std::filesystem::path programsUnderLocalAppData();

}  // namespace ulvenor::boot
