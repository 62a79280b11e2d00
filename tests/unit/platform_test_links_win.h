// Directory links for Windows tests. Wine reports success for symbolic links
// without creating one and has no junctions, so each helper checks the result.
#pragma once

#include <filesystem>

namespace ulvenor::boot::testing {

bool isReparsePoint(const std::filesystem::path& path);
// True only when a link now exists at `link`.
bool createDirectorySymbolicLink(const std::filesystem::path& link, const std::filesystem::path& target);
bool createJunction(const std::filesystem::path& link, const std::filesystem::path& target);

}  // namespace ulvenor::boot::testing
