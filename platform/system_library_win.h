// DLLs the program loads by name come from the system folder only. A DLL of
// the same name beside the program (a setup program in a downloads folder)
// must never be loaded in its place.
#pragma once

#include <windows.h>

#include <string>

namespace ulvenor::boot {

// Limits every later load by name, the system's own included, to the system
// folder. Called first thing in the entry point; false when the system
// refuses (the loads below are restricted anyway).
bool restrictDllSearchToSystemFolder();

// The named DLL (for example L"winhttp.dll") from the system folder, never
// freed; null when it cannot be loaded. Side-by-side redirection from the
// manifest still applies.
HMODULE systemLibrary(const wchar_t* name);

// An exported function of a system DLL; null when the DLL or the function is missing.
template <class Function>
Function systemFunction(const wchar_t* library, const char* name) {
  HMODULE module = systemLibrary(library);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The message for an error code from a system DLL's message table, else from
// the system's, as UTF-8 without trailing line breaks and full stops; "" when
// neither has one.
std::string libraryErrorText(const wchar_t* library, unsigned long code);

}  // namespace ulvenor::boot
