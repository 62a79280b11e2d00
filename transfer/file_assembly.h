// Building a release file from the cached objects of its chunks.
#pragma once

#include <filesystem>

#include "release/file_entry.h"

namespace ulvenor::boot {

// Writes the concatenation of entry's chunk objects to target and checks the
// whole file's SHA-256. On any failure target is deleted and the error is
// "assembled <path> does not match its manifest hash".
void assembleFile(const FileEntry& entry, const std::filesystem::path& target, const std::filesystem::path& objectsDir);

// For an entry that is one whole-file object nothing else needs: moves the
// object onto target instead of copying it, after checking its size and
// digest. The object leaves the cache. Fails as assembleFile does.
void moveWholeFileObject(const FileEntry& entry, const std::filesystem::path& target,
                         const std::filesystem::path& objectsDir);

}  // namespace ulvenor::boot
