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

// Creates `path` (which must not exist, not even as a link) with mode 0644 and
// writes `bytes` to it; throws Error otherwise. Windows gives it the folder's
// inherited access list.
void writePublicFile(const std::filesystem::path& path, const std::string& bytes);

// Whether the file's mode lets its group or other users read it. Always false
// on Windows, where access lists decide and are not inspected here.
bool isReadableByOthers(const std::filesystem::path& path);

}  // namespace ulvenor::boot
