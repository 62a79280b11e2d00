// Moving a file over another in one step, for replacing a program that may be
// running: the running process keeps its image under the new name.
#pragma once

#include <filesystem>

namespace ulvenor::boot {

// Moves from onto to, replacing a file there; never by copying. With
// writeThrough the move has reached the disk when this returns. Throws
// std::filesystem::filesystem_error ("rename") with the system's error code,
// as renameReplacing does.
void moveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to, bool writeThrough);

}  // namespace ulvenor::boot
