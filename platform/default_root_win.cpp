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
  if (folder.empty()) {
    DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
    if (length == 0) throw Error("cannot find the user's program folder");
    std::wstring local(length, L'\0');
    length = GetEnvironmentVariableW(L"LOCALAPPDATA", local.data(), length);
    local.resize(length);
    folder = std::filesystem::path(local) / L"Programs";
  }
  return folder / L"Ulvenor";
}

}  // namespace ulvenor::boot
