/*
 * Replaces the target with a single MoveFileExW call. Without the replace flag it would fail on an
 * existing target; GetLastError is read before another call can change it.
 */
#include <windows.h>

#include "engine/file_move.h"
#include "platform/text.h"

namespace ulvenor::boot {

std::optional<std::string> moveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                             bool writeThrough) {
  DWORD flags = MOVEFILE_REPLACE_EXISTING;
  if (writeThrough) flags |= MOVEFILE_WRITE_THROUGH;
  if (MoveFileExW(from.c_str(), to.c_str(), flags)) return std::nullopt;
  return systemErrorText(GetLastError());
}

}  // namespace ulvenor::boot
