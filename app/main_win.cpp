// Process entry of the GUI executable.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "app/bootstrapper.h"
#include "platform/system_library_win.h"
#include "platform/text.h"

namespace {

using ulvenor::boot::attachedToConsole;

// A GUI program starts without standard handles; when its parent has a console,
// borrow it so messages and JSON reports appear there.
void attachToParentConsole() {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  bool hasType = error != nullptr && error != INVALID_HANDLE_VALUE && GetFileType(error) != FILE_TYPE_UNKNOWN;
  if (hasType || !AttachConsole(ATTACH_PARENT_PROCESS)) return;
  std::FILE* ignored = nullptr;
  freopen_s(&ignored, "CONOUT$", "w", stdout);
  freopen_s(&ignored, "CONOUT$", "w", stderr);
  freopen_s(&ignored, "CONIN$", "r", stdin);
  attachedToConsole = true;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Before anything loads a DLL by name: the program's own folder may be a
  // downloads folder with anything in it.
  ulvenor::boot::restrictDllSearchToSystemFolder();
  attachToParentConsole();
  // Outputs are byte-exact: no "\n" to "\r\n" translation.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  ulvenor::boot::Bootstrapper bootstrapper(ulvenor::boot::splitCommandLine());
  return bootstrapper.run();
}
