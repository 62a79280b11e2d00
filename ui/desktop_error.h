#pragma once

#include <string_view>

namespace ulvenor::boot {

// A message box with the caption "Ulvenor" and the error icon, for failures of
// runs started from the desktop. Does nothing where there is no desktop.
void showDesktopError(std::string_view message);

}  // namespace ulvenor::boot
