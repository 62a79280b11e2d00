/*
 * Maps the standard library's file type, taken without following a final link, to an EntryKind.
 */
#include "platform/entry_kind.h"

#include <system_error>

namespace ulvenor::boot {

EntryKind entryKind(const std::filesystem::path& path) noexcept {
  std::error_code error;
  switch (std::filesystem::symlink_status(path, error).type()) {
    case std::filesystem::file_type::regular: return EntryKind::File;
    case std::filesystem::file_type::directory: return EntryKind::Directory;
    case std::filesystem::file_type::symlink: return EntryKind::Link;
    // A failed look-up, such as a denied one, gives none rather than an exception. Pipes, sockets
    // and devices fall to default.
    case std::filesystem::file_type::none:
    case std::filesystem::file_type::not_found: return EntryKind::Missing;
    default: return EntryKind::Other;
  }
}

}  // namespace ulvenor::boot
