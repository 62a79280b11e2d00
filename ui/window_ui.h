// The desktop form of the progress interface: a small window of its own with a
// status line, a progress bar and a Cancel button; questions and errors appear
// as message boxes.
#pragma once

#include <memory>

#include "base/progress_ui.h"

namespace ulvenor::boot {

// Null where the platform has no progress window. On Windows the object is
// always made; when no window can be created it only stores what it is told and
// shows its message boxes without an owner.
std::unique_ptr<ProgressUi> makeWindowUi();

}  // namespace ulvenor::boot
