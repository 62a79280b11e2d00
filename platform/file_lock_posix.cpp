#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/error.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace ulvenor::boot {
namespace {

// Open-file-description locks belong to the open file, like the Windows
// byte-range locks: a second open in the same process (another thread) is
// refused, and closing an unrelated descriptor of the file does not drop them.
// Classic process-wide fcntl locks have neither property.
struct flock firstByte(short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  return range;
}

}  // namespace

void FileLock::release() noexcept {
  if (handle_ == kNone) return;
  int descriptor = static_cast<int>(handle_);
  struct flock range = firstByte(F_UNLCK);
  fcntl(descriptor, F_OFD_SETLK, &range);
  close(descriptor);
  handle_ = kNone;
}

std::optional<FileLock> tryLockFile(const std::filesystem::path& path) {
  createDirectories(path.parent_path());
  int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (descriptor < 0) {
    throw Error("cannot open lock file: " + std::generic_category().message(errno));
  }
  // Owned from here on, so the file is closed when the lock is refused.
  FileLock owner(descriptor);
  struct flock range = firstByte(F_WRLCK);
  if (fcntl(descriptor, F_OFD_SETLK, &range) != 0) return std::nullopt;
  return owner;
}

}  // namespace ulvenor::boot
