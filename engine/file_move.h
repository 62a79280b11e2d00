// Moving a file over another in one step, for replacing a program that may be
// running: the running process keeps its image under the new name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ulvenor::boot {

// Moves from onto to, replacing a file there. With writeThrough the move has
// reached the disk when this returns. The system's text for the error on
// failure, none on success.
std::optional<std::string> moveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                             bool writeThrough);

}  // namespace ulvenor::boot
