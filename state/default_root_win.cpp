/*
 * Chooses the default install root on Windows: a folder under the user's program files, or under
 * the local application data when the shell names none.
 */
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "app/error.h"
#include "state/layout.h"

namespace ulvenor::boot {

namespace {

struct CoTaskMemText {
  wchar_t* text = nullptr;
  // The shell's buffer must be freed even after a failed call; freeing null does nothing.
  ~CoTaskMemText() { CoTaskMemFree(text); }
};

std::filesystem::path userProgramFiles() {
  CoTaskMemText folder;
  HRESULT result = SHGetKnownFolderPath(FOLDERID_UserProgramFiles, KF_FLAG_CREATE, nullptr, &folder.text);
  if (FAILED(result) || folder.text == nullptr || folder.text[0] == L'\0') return {};
  return std::filesystem::path(folder.text);
}

}  // namespace

std::filesystem::path defaultRoot() {
  std::filesystem::path folder = userProgramFiles();
  if (folder.empty()) folder = programsUnderLocalAppData();
  return folder / L"Ulvenor";
}

}  // namespace ulvenor::boot
