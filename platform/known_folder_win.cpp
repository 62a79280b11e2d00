/*
 * Asks the shell for a folder's path and turns a failed call, a null string and an empty string
 * alike into an empty path.
 */
#include "platform/known_folder_win.h"

#include "platform/scoped_handle_win.h"

namespace ulvenor::boot {

std::filesystem::path knownFolderPath(REFKNOWNFOLDERID id, DWORD flags) {
  CoTaskMemory<wchar_t> folder;
  if (FAILED(SHGetKnownFolderPath(id, flags, nullptr, folder.receive())) || !folder || folder.get()[0] == L'\0') {
    return {};
  }
  return std::filesystem::path(folder.get());
}

}  // namespace ulvenor::boot
