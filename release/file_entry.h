// File entries: how a release describes each of its files and their objects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_read.h"

namespace ulvenor::boot {

inline constexpr std::uint64_t kMaxFileSize = 17179869184ull;  // 16 GiB

struct Chunk {
  std::string sha256;
  std::uint64_t size = 0;
};

struct FileEntry {
  std::string path;  // "/"-separated, as written in the document
  std::uint64_t size = 0;
  std::string sha256;
  bool executable = false;
  std::vector<Chunk> chunks;  // empty exactly when size is 0
};

FileEntry parseFileEntry(const Json& json);
// `label` names the list's owner: "release manifest" or "component " + name.
std::vector<FileEntry> parseFileList(const Json& json, std::string_view label);
// Only the plain "identity" encoding is understood; anything else is TooOld.
void checkObjectEncoding(const Json& json);
// Whether the regular file at `path` has the entry's size and digest; never throws.
bool matchesFile(const FileEntry& entry, const std::filesystem::path& path) noexcept;

}  // namespace ulvenor::boot
