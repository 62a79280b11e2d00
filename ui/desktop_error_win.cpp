#include "ui/desktop_error.h"

#include "ui/window_ui.h"

namespace ulvenor::boot {

void showDesktopError(std::string_view message) {
  // The progress window's error display: an ownerless box captioned "Ulvenor".
  makeWindowUi()->showError(message);
}

}  // namespace ulvenor::boot
