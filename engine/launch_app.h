// Starting the installed application: its command line and environment come
// from the launch section stored with its version.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "release/launch_spec.h"
#include "state/install_state.h"
#include "state/layout.h"

namespace ulvenor::boot {

// "{app}", "{root}" or "{component:NAME}", optionally followed by "/" and a
// relative path, as a Windows path; any other value unchanged.
std::string expandLaunchValue(std::string_view value, const Layout& layout, std::string_view version,
                              const VersionRecord& record);

// `base` with the release's prepended paths and variables and the
// bootstrapper's own variables, which win over the release's.
Environment launchEnvironment(Environment base, const LaunchSpec& spec, const Layout& layout,
                              const InstallState& state, std::string_view version, const VersionRecord& record,
                              bool outputToFile);

// Starts the version's executable; output goes to outputFile (emptied) when set.
// Refuses an executable that resolves outside the root (a planted link).
ProcessHandle launchApp(const Layout& layout, const InstallState& state, const std::string& version,
                        const std::vector<std::string>& appArgs, const std::filesystem::path& outputFile);

}  // namespace ulvenor::boot
