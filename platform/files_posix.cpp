#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/error.h"
#include "platform/files.h"
#include "platform/text.h"

namespace ulvenor::boot {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void failMove(const fs::path& from, const fs::path& to, int error) {
  const std::error_code code(error, std::generic_category());
  throw SystemError("cannot move " + pathToUtf8(from) + " to " + pathToUtf8(to) + ": " + errorCodeText(code), code);
}

// symlink_status never follows a link, so a link to a directory is removed as
// a link and its target stays untouched.
bool removeEntry(const fs::path& path) {
  std::error_code error;
  fs::file_status status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::not_found) return true;
  if (error) return false;
  bool childrenRemoved = true;
  if (status.type() == fs::file_type::directory) {
    // An entry cannot be unlinked from a directory without write permission.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
    fs::directory_iterator entries(path, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
      childrenRemoved = removeEntry(entries->path()) && childrenRemoved;
    }
    if (error) childrenRemoved = false;
  }
  fs::remove(path, error);
  return !error && childrenRemoved;
}

}  // namespace

bool seekTo(std::FILE* file, std::uint64_t offset) { return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0; }

bool flushToDisk(std::FILE* file) { return fsync(fileno(file)) == 0; }

std::optional<std::uint64_t> regularFileSize(std::FILE* file) noexcept {
  struct stat status;
  if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

void renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  moveFileReplacing(from, to, false);
}

bool removeTree(const std::filesystem::path& path) noexcept {
  try {
    return removeEntry(path);
  } catch (...) {
    return false;
  }
}

bool sameFile(const std::filesystem::path& first, const std::filesystem::path& second) noexcept {
  struct stat a, b;
  if (stat(first.c_str(), &a) != 0 || stat(second.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

FilePtr openFile(const std::filesystem::path& path, const char* mode) {
  // "e": close on exec, so started programs do not inherit this process's files.
  return FilePtr(std::fopen(path.c_str(), (std::string(mode) + "e").c_str()));
}

EntryKind entryKind(const std::filesystem::path& path) noexcept {
  std::error_code error;
  switch (std::filesystem::symlink_status(path, error).type()) {
    case std::filesystem::file_type::regular: return EntryKind::File;
    case std::filesystem::file_type::directory: return EntryKind::Directory;
    case std::filesystem::file_type::symlink: return EntryKind::Link;
    case std::filesystem::file_type::none:
    case std::filesystem::file_type::not_found: return EntryKind::Missing;
    default: return EntryKind::Other;
  }
}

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
  if (error != 0) failMove(from, to, error);
}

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
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // The umask may have taken bits away from `mode`; the file gets exactly it.
  bool ok = written == bytes.size() && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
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
  return ::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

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
