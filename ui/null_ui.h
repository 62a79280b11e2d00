// The silent form of the progress interface: shows nothing but errors and
// answers every question with a fixed answer.
#pragma once

#include <memory>

#include "base/progress_ui.h"

namespace ulvenor::boot {

std::unique_ptr<ProgressUi> makeNullUi(bool answer);

}  // namespace ulvenor::boot
