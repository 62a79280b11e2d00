#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/file_identity.h"
#include "platform/files.h"

namespace ulvenor::boot {
namespace {

FileIdentity identityFrom(const struct stat& info) {
  FileIdentity identity;
  identity.volume = static_cast<std::uint64_t>(info.st_dev);
  const auto inode = static_cast<std::uint64_t>(info.st_ino);
  std::memcpy(identity.id.data(), &inode, sizeof inode);
  return identity;
}

}  // namespace

std::optional<FileIdentity> identityOf(const std::filesystem::path& path) noexcept {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return std::nullopt;
  return identityFrom(info);
}

FilePtr openUnfollowed(const std::filesystem::path& path, FileIdentity& opened) {
  // Non-blocking so that a named pipe put in the file's place cannot stall
  // the open; reads of regular files are not affected by the flag.
  int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor == -1) return nullptr;
  struct stat info;
  const int flags = fcntl(descriptor, F_GETFL);
  if (fstat(descriptor, &info) != 0 || flags == -1 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(descriptor);
    return nullptr;
  }
  FilePtr file(fdopen(descriptor, "rb"));
  if (!file) {
    close(descriptor);
    return nullptr;
  }
  opened = identityFrom(info);
  return file;
}

}  // namespace ulvenor::boot
