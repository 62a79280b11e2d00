#include <windows.h>

#include "platform/entry_kind.h"

namespace ulvenor::boot {

// The standard library here reports junctions as plain directories, so the
// attributes are read directly. Every reparse point counts as a link: walking
// one can lead anywhere on the system.
EntryKind entryKind(const std::filesystem::path& path) noexcept {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::Missing;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Directory;
  return EntryKind::File;
}

}  // namespace ulvenor::boot
