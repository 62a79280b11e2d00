// The last step of an uninstall: what the uninstall could not delete (the
// running bootstrapper, the open log, the held lock) and then the root
// directory itself are removed by a separate process once this one has exited
// and no longer holds them open.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace ulvenor::boot {

// An entry of the root left for the removal process, its path as UTF-8.
struct RootLeftover {
  std::string path;
  EntryKind kind = EntryKind::File;
};

// Why `root` (UTF-8) must not be placed in the command processor's command
// line, or "" when it may. Inside double quotes the command processor still
// expands "%" and, with delayed expansion enabled, "!", so only characters
// with no meaning to it there are let through; bytes of non-ASCII characters are.
std::string commandLineRefusal(std::string_view root);

// The command line that waits about two seconds, removes each leftover (a
// directory with its tree, a link as a link, a file) and then the root only if
// that left it empty:
// "<system>\cmd.exe" /d /s /c "ping -n 3 127.0.0.1 > nul & rmdir /s /q "<dir>" & del /f /q "<file>" & rmdir "<root>""
std::string rootRemovalCommandLine(std::string_view systemDirectory, std::string_view root,
                                   const std::vector<RootLeftover>& leftovers);

// Starts that process, detached; never waits for it. Throws Error with the
// reason when the process cannot be started or the root cannot be quoted.
void scheduleRootRemoval(const std::filesystem::path& root, const std::vector<RootLeftover>& leftovers);

}  // namespace ulvenor::boot
