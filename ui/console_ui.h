// The console form of the progress interface: one progress line on standard
// error, redrawn at most five times a second.
#pragma once

#include <cstdio>
#include <memory>

#include "base/progress_ui.h"

namespace ulvenor::boot {

std::unique_ptr<ProgressUi> makeConsoleUi();

// The same UI drawing to `output` and asking on `input`, timed by `clock`.
std::unique_ptr<ProgressUi> makeConsoleUi(std::FILE* output, std::FILE* input, MonotonicClock clock);

}  // namespace ulvenor::boot
