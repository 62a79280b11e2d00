// The progress interface a command shows: the console when there is one, else
// (where the command may open one) the window, else a silent one.
#pragma once

#include <memory>

#include "base/progress_ui.h"

namespace ulvenor::boot {

// allowWindow false skips the window; the silent fallback answers questions
// with silentAnswer.
std::unique_ptr<ProgressUi> makeCommandUi(bool allowWindow, bool silentAnswer);

}  // namespace ulvenor::boot
