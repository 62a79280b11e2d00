// Writes into the release tree. A host may serve the tree while it is being
// written, so nothing appears under its final name before it is complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ulvenor::boot::publish {

// Writes target + ".tmp", forces it to disk and renames it over `target`.
void writeReplacing(const std::filesystem::path& target, std::string_view bytes);

// The whole file; Error "cannot read " + path, or path + " is larger than expected".
std::string readLimited(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace ulvenor::boot::publish
