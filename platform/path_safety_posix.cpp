#include "platform/path_safety.h"

namespace ulvenor::boot {

std::filesystem::path resolvedPath(const std::filesystem::path& path) {
  return std::filesystem::weakly_canonical(path);
}

}  // namespace ulvenor::boot
