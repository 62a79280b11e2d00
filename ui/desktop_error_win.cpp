#include "ui/desktop_error.h"

#include <windows.h>

#include "platform/text.h"

namespace ulvenor::boot {

void showDesktopError(std::string_view message) {
  MessageBoxW(nullptr, toWide(message).c_str(), L"Ulvenor", MB_OK | MB_ICONERROR);
}

}  // namespace ulvenor::boot
