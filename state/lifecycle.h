// Moves versions through their life: activate the staged one, roll back to the
// previous one, remove what no kept version uses, keep the desktop in step.
#pragma once

#include <string>
#include <string_view>

#include "state/layout.h"

namespace ulvenor::boot {

// The version that became current, or "" when nothing changed.
std::string activatePending(const Layout& layout);
// The version that is current afterwards.
std::string rollback(const Layout& layout, std::string_view reason);
void cleanup(const Layout& layout, std::string_view platform);
// Marks the current version healthy, as the application reports it started
// well; nothing when no version is current.
void confirmCurrentHealthy(const Layout& layout);
// Never throws; failures are logged as warnings.
void refreshIntegration(const Layout& layout);

}  // namespace ulvenor::boot
