/*
 * Replaces a file through one MoveFileExW call; without MOVEFILE_COPY_ALLOWED, a move to another
 * volume throws instead of becoming a copy and delete.
 */
#include <windows.h>

#include <system_error>

#include "platform/file_move.h"

namespace ulvenor::boot {

void moveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to, bool writeThrough) {
  DWORD flags = MOVEFILE_REPLACE_EXISTING;
  if (writeThrough) flags |= MOVEFILE_WRITE_THROUGH;
  if (!MoveFileExW(from.c_str(), to.c_str(), flags)) {
    throw std::filesystem::filesystem_error(
        "rename", from, to, std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  }
}

}  // namespace ulvenor::boot
