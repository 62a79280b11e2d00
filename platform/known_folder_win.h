// The shell's known folders (program menu, application data, per-user programs).
#pragma once

#include <windows.h>
#include <shlobj.h>

#include <filesystem>

namespace ulvenor::boot {

// The folder's path, or an empty path when the shell does not know it.
// `flags` are the KF_FLAG_ values of SHGetKnownFolderPath (KF_FLAG_CREATE makes it).
std::filesystem::path knownFolderPath(REFKNOWNFOLDERID id, DWORD flags = 0);

}  // namespace ulvenor::boot
