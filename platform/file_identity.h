// Which file system object a path names (volume and file id), so that a file
// found once can be opened later only while it is still that object: in
// between, someone may have swapped it for another file or for a link.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/files.h"

namespace ulvenor::boot {

struct FileIdentity {
  std::uint64_t volume = 0;
  std::array<unsigned char, 16> id{};  // the inode number or NTFS file id, zero-padded
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the object at `path` itself: a final symbolic link or
// junction is not followed. Empty when it cannot be looked at.
std::optional<FileIdentity> identityOf(const std::filesystem::path& path) noexcept;

// Opens `path` for reading ("rb") without following a final symbolic link
// or junction, and stores the identity of what was opened in `opened`, for
// the caller to compare. Null when it cannot be opened; a link opens as
// itself or not at all, never as the file it points at.
FilePtr openUnfollowed(const std::filesystem::path& path, FileIdentity& opened);

}  // namespace ulvenor::boot
