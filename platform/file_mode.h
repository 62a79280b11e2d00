// Platform facts about input and output files.
#pragma once

#include <filesystem>
#include <string>

namespace ulvenor::boot {

// Any execute bit set (always false on Windows, where only the name counts).
bool hasExecutableMode(std::filesystem::perms permissions);

// Creates `path` (which must not exist) readable and writable by its owner only
// and writes `bytes` to it; throws Error otherwise.
void writeOwnerOnlyFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace ulvenor::boot
