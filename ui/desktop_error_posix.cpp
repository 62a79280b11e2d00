/*
 * Drops the message, as this build shows no message box.
 */
#include "ui/desktop_error.h"

namespace ulvenor::boot {

void showDesktopError(std::string_view) {}

}  // namespace ulvenor::boot
