/*
 * Moves a file with rename, which on POSIX replaces an existing target atomically, and on request
 * syncs the target's directory afterwards. Both steps report failure as the message for errno.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "engine/file_move.h"

namespace ulvenor::boot {

namespace {

std::string errorText(int code) { return std::generic_category().message(code); }

// A rename is durable once the directory that holds the new name is synced.
std::optional<std::string> syncDirectoryOf(const std::filesystem::path& path) {
  std::filesystem::path directory = path.parent_path();
  // A bare name such as "app.bin" has an empty parent path, which open would reject, so the
  // current directory stands in.
  if (directory.empty()) directory = ".";
  int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return errorText(errno);
  int result = ::fsync(descriptor);
  // close may overwrite errno, so the value from fsync is kept first.
  int error = errno;
  ::close(descriptor);
  if (result != 0) return errorText(error);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> moveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                             bool writeThrough) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return errorText(errno);
  if (writeThrough) return syncDirectoryOf(to);
  return std::nullopt;
}

}  // namespace ulvenor::boot
