// Byte counts as people read them.
#pragma once

#include <cstdint>
#include <string>

namespace ulvenor::boot {

// "0 KB", "12 MB", "1.5 GB" and the like.
std::string formatSize(std::uint64_t bytes);

}  // namespace ulvenor::boot
