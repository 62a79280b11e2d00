/*
 * Leaves resolution to weakly_canonical and asks it for an error code, so that a failure reaches
 * callers as SystemError instead of filesystem_error.
 */
#include <system_error>

#include "base/error.h"
#include "platform/path_safety.h"
#include "platform/text.h"

namespace ulvenor::boot {

std::filesystem::path resolvedPath(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  if (error) throw SystemError("cannot resolve " + pathToUtf8(path) + ": " + errorCodeText(error), error);
  return resolved;
}

}  // namespace ulvenor::boot
