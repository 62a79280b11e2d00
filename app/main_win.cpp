// Process entry of the GUI executable.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "app/bootstrapper.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/system_library_win.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Before anything loads a DLL by name: the program's own folder may be a
  // downloads folder with anything in it.
  ulvenor::boot::restrictDllSearchToSystemFolder();
  ulvenor::boot::attachToParentConsole();
  // Outputs are byte-exact: no "\n" to "\r\n" translation.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  ulvenor::boot::Bootstrapper bootstrapper(ulvenor::boot::splitCommandLine());
  return bootstrapper.run();
}
