/*
 * Asks the shell for the user's program folder, which it creates if absent, and falls back to the
 * LOCALAPPDATA form when the shell's answer is empty.
 */
#include <windows.h>

#include <string>

#include "base/error.h"
#include "platform/default_root.h"
#include "platform/known_folder_win.h"

namespace ulvenor::boot {

namespace {

std::filesystem::path userProgramFiles() { return knownFolderPath(FOLDERID_UserProgramFiles, KF_FLAG_CREATE); }

}  // namespace

std::filesystem::path defaultRoot() {
  std::filesystem::path folder = userProgramFiles();
  if (folder.empty()) folder = programsUnderLocalAppData();
  return folder / L"Ulvenor";
}

}  // namespace ulvenor::boot
