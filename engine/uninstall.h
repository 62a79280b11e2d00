// Removes an install: its desktop integration, its start-at-login value and
// every entry of the root that the layout defines; the root directory itself
// goes, when nothing else is in it, by a command processor that runs after
// this process has exited.
#pragma once

#include <filesystem>
#include <vector>

#include "base/progress_ui.h"
#include "state/layout.h"

namespace ulvenor::boot {

// Returns the entries of the root that were kept because they are not part of
// the install. Throws Cancelled when the user declines, Error when an update
// runs, the state is unreadable or the root holds no install but other files.
std::vector<std::filesystem::path> uninstall(const Layout& layout, ProgressUi& ui);

}  // namespace ulvenor::boot
