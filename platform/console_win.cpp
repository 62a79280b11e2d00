/*
 * Gives a GUI process its parent's console only when standard error leads nowhere, so a redirected
 * stream, such as one sent to a file, keeps its destination.
 */
#include "platform/console.h"

#include <windows.h>

#include <cstdio>


namespace ulvenor::boot {

void attachToParentConsole() {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  const bool hasType = error != nullptr && error != INVALID_HANDLE_VALUE && GetFileType(error) != FILE_TYPE_UNKNOWN;
  // AttachConsole fails when the parent has no console, and the streams then stay as they were.
  if (hasType || !AttachConsole(ATTACH_PARENT_PROCESS)) return;
  std::FILE* ignored = nullptr;
  freopen_s(&ignored, "CONOUT$", "w", stdout);
  freopen_s(&ignored, "CONOUT$", "w", stderr);
  freopen_s(&ignored, "CONIN$", "r", stdin);
  attachedToConsole = true;
}

bool attachedToConsole = false;

bool hasConsole() {
  if (attachedToConsole) return true;
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  return error != nullptr && error != INVALID_HANDLE_VALUE && GetFileType(error) == FILE_TYPE_CHAR;
}

}  // namespace ulvenor::boot
