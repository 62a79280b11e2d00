// Removes an install: its desktop integration, its start-at-login value and
// the whole root, the root directory itself by a command processor that runs
// after this process has exited.
#pragma once

#include "base/progress_ui.h"
#include "state/layout.h"

namespace ulvenor::boot {

void uninstall(const Layout& layout, ProgressUi& ui);

}  // namespace ulvenor::boot
