/*
 * Loads DLLs by bare name from the System32 folder and words error codes with the help of their
 * message tables.
 */
#include "platform/system_library_win.h"

#include "platform/text.h"

namespace ulvenor::boot {

bool restrictDllSearchToSystemFolder() { return SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != 0; }

HMODULE systemLibrary(const wchar_t* name) { return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

std::string libraryErrorText(const wchar_t* library, unsigned long code) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = systemLibrary(library);
  // With a null module this flag would search the program's own message table, so it is set only
  // for a loaded DLL.
  if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  wchar_t* buffer = nullptr;
  // ALLOCATE_BUFFER makes this argument receive a buffer's address, hence the cast and the
  // LocalFree below.
  DWORD length = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) text = toUtf8(std::wstring_view(buffer, length));
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == '.' || text.back() == ' '))
    text.pop_back();
  return text;
}

}  // namespace ulvenor::boot
