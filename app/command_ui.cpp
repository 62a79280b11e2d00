/*
 * Chooses the progress interface for a command from what the process has available.
 */
#include "app/command_ui.h"

#include "platform/console.h"
#include "ui/console_ui.h"
#include "ui/null_ui.h"
#include "ui/window_ui.h"

namespace ulvenor::boot {

std::unique_ptr<ProgressUi> makeCommandUi(bool allowWindow, bool silentAnswer) {
  std::unique_ptr<ProgressUi> ui;
  if (hasConsole()) {
    ui = makeConsoleUi();
  } else if (allowWindow) {
    ui = makeWindowUi();
  }
  // Also catches a factory above that returned null.
  if (!ui) ui = makeNullUi(silentAnswer);
  return ui;
}

}  // namespace ulvenor::boot
