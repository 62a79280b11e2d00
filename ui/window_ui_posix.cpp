/*
 * Supplies no progress window: callers get null and must check.
 */
#include "ui/window_ui.h"

namespace ulvenor::boot {

std::unique_ptr<ProgressUi> makeWindowUi() { return nullptr; }

}  // namespace ulvenor::boot
