// The last step of an uninstall: the root directory itself is removed by a
// separate process once this one has exited and no longer holds it open.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ulvenor::boot {

// Why `root` (UTF-8) must not be placed in the command processor's command
// line, or "" when it may. Inside double quotes the command processor still
// expands "%" and, with delayed expansion enabled, "!", so only characters
// with no meaning to it are let through; bytes of non-ASCII characters are.
std::string commandLineRefusal(std::string_view root);

// The command line that waits about two seconds and then removes `root`:
// "<system>\cmd.exe" /d /s /c "ping -n 3 127.0.0.1 > nul & rmdir /s /q "<root>""
std::string rootRemovalCommandLine(std::string_view systemDirectory, std::string_view root);

// Starts that process, detached; never waits for it. Throws Error with the
// reason when the process cannot be started or the root cannot be quoted.
void scheduleRootRemoval(const std::filesystem::path& root);

}  // namespace ulvenor::boot
