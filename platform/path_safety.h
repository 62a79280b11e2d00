// Whether text from a release document may become a path on the user's disk.
#pragma once

#include <filesystem>
#include <string_view>

namespace ulvenor::boot {

bool isSafePathComponent(std::string_view text);
// Versions, channel and component names: 1-64 of [A-Za-z0-9+._-], no leading ".".
bool isSafeName(std::string_view text);
// A "/"-separated manifest path as a relative path; "unsafe manifest path \"...\"" otherwise.
std::filesystem::path safeRelativePath(std::string_view text);
// The longest existing leading part of path resolved to its final form
// (links and junctions followed, the case stored on disk), the rest
// normalised lexically. Throws SystemError "cannot resolve <path>: <words>".
std::filesystem::path resolvedPath(const std::filesystem::path& path);
// "refusing to write outside the install directory: " + target unless target is inside root.
void ensureInside(const std::filesystem::path& root, const std::filesystem::path& target);

}  // namespace ulvenor::boot
