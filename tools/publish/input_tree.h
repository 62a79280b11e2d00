// The files of one input folder (the application or a component), checked so
// that every one of them can become a manifest entry and a file on Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"

namespace ulvenor::boot::publish {

inline constexpr std::uint64_t kLargestFile = 17179869184ull;  // 16 GiB

struct InputFile {
  std::string path;              // "/"-separated, relative to the folder, UTF-8
  std::filesystem::path source;  // where to read it: links resolved
  FileIdentity identity;         // what `source` named when the folder was scanned
  std::uint64_t size = 0;
  bool executable = false;
};

// All regular files below `root`, sorted by path. A symbolic link or junction
// (on Windows any reparse point) is resolved to what it finally names and
// stands for that when it lies inside the folder. Throws Error (naming
// `label` and the file) for anything that cannot be published: unsafe or
// case-colliding paths, special files, links leading out of the folder, in a
// loop or nowhere, files over 16 GiB.
std::vector<InputFile> scanInputTree(const std::filesystem::path& root, const std::string& label);

// Whether `path` is `folder` or lies below it, links resolved.
bool isSameOrInside(const std::filesystem::path& folder, const std::filesystem::path& path);

// A ".exe" or ".dll" name, in any letter case.
bool hasExecutableSuffix(const std::string& path);

// ASCII-only lower-casing, the folding the bootstrapper uses for duplicates.
std::string lowerAscii(std::string text);

}  // namespace ulvenor::boot::publish
