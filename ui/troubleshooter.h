// A small dialog for users whose application does not come up: it resets the
// application's saved window placement or wipes the application's own data and
// settings. It works outside the install root and never touches it.
#pragma once

#include <cstdint>
#include <string_view>

namespace ulvenor::boot {

// Shows the dialog and carries out the chosen action. `processId` (0 or less:
// none) names a running application that must quit first; `closedWhileStarting`
// tells the user why the dialog appeared. Never throws: every failure ends in a
// message box. Does nothing where there is no desktop.
void troubleshoot(std::int32_t processId, bool closedWhileStarting);

#ifdef _WIN32
// Deletes a registry key tree below HKEY_CURRENT_USER; a missing key counts as
// deleted.
void deleteSettingsKey(std::string_view keyPath);
#endif

}  // namespace ulvenor::boot
