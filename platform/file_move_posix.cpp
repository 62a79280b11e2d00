#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/file_move.h"

namespace ulvenor::boot {

namespace {

// A rename is durable once the directory that holds the new name is synced.
// The errno of a failure, 0 on success.
int syncDirectoryOf(const std::filesystem::path& path) {
  std::filesystem::path directory = path.parent_path();
  if (directory.empty()) directory = ".";
  int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return errno;
  int result = ::fsync(descriptor);
  int error = errno;
  ::close(descriptor);
  return result != 0 ? error : 0;
}

}  // namespace

void moveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to, bool writeThrough) {
  int error = std::rename(from.c_str(), to.c_str()) != 0 ? errno : 0;
  if (error == 0 && writeThrough) error = syncDirectoryOf(to);
  if (error != 0) throw std::filesystem::filesystem_error("rename", from, to, std::error_code(error, std::generic_category()));
}

}  // namespace ulvenor::boot
