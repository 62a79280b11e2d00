// Writes of bytes already checked against their digest, not forced to the
// disk (what is built from them is flushed before anyone relies on it): a
// whole file, or a piece of a larger file at its place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace ulvenor::boot {

// Writes `bytes` as the file at `path`. Its folder must exist. Throws Error
// "cannot write <path>", leaving no file, when that fails.
void writeUnflushed(const std::filesystem::path& path, std::span<const unsigned char> bytes);

// Writes `bytes` at `offset` of the file at `path`, which must exist; the
// rest of the file stays as it is. Throws Error "cannot write <path>".
void writeAt(const std::filesystem::path& path, std::uint64_t offset, std::span<const unsigned char> bytes);

// Copies the whole file at `from` to `offset` of the file at `path`, which
// must exist. Throws Error "cannot read <from>" or "cannot write <path>".
void copyAt(const std::filesystem::path& from, const std::filesystem::path& path, std::uint64_t offset);

}  // namespace ulvenor::boot
