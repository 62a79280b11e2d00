/*
 * Creates files with an exact mode and tests permission bits through POSIX calls. The two public
 * writers differ only in the mode they hand to writeNewFile, which creates, writes, sets the mode,
 * syncs and closes in that order. A failure at any of these steps ends in an Error.
 */
#include "platform/file_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace ulvenor::boot {

bool hasExecutableMode(std::filesystem::perms permissions) {
  using std::filesystem::perms;
  return (permissions & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

namespace {

// O_EXCL also refuses an existing link, so nothing is written through one.
void writeNewFile(const std::filesystem::path& path, const std::string& bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw Error("cannot create " + path.string() + ": " + std::strerror(errno));
  std::size_t written = 0;
  // write may take fewer bytes than asked: if it takes 4096 of 10000, the next call starts at
  // offset 4096 with 5904 left.
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // The umask may have taken bits away from `mode`; the file gets exactly it.
  bool ok = written == bytes.size() && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  // close stands before `ok` so that the descriptor is released even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok) throw Error("cannot write " + path.string());
}

}  // namespace

void writeOwnerOnlyFile(const std::filesystem::path& path, const std::string& bytes) {
  writeNewFile(path, bytes, 0600);
}

void writePublicFile(const std::filesystem::path& path, const std::string& bytes) {
  writeNewFile(path, bytes, 0644);
}

bool isReadableByOthers(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows links, so the target's mode counts; a path it cannot examine gives false.
  return ::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace ulvenor::boot
