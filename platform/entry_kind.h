// What a directory entry is, looked at without following links: a junction or
// symbolic link is a link here, never the directory it points at.
#pragma once

#include <filesystem>

namespace ulvenor::boot {

enum class EntryKind { Missing, File, Directory, Link, Other };

// Errors read as Missing.
EntryKind entryKind(const std::filesystem::path& path) noexcept;

}  // namespace ulvenor::boot
