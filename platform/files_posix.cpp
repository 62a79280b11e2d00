#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/files.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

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

bool flushToDisk(std::FILE* file) { return fsync(fileno(file)) == 0; }

bool copyWholeFile(const fs::path& source, const fs::path& destination) noexcept {
  std::error_code error;
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, error);
  if (!error) fs::permissions(destination, fs::perms::owner_write, fs::perm_options::add, error);
  return !error;
}

void renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    throw std::filesystem::filesystem_error("rename", from, to,
                                            std::error_code(errno, std::generic_category()));
  }
}

bool removeTree(const std::filesystem::path& path) noexcept {
  try {
    return removeEntry(path);
  } catch (...) {
    return false;
  }
}

}  // namespace ulvenor::boot


namespace ulvenor::boot {

bool sameFile(const std::filesystem::path& first, const std::filesystem::path& second) noexcept {
  struct stat a, b;
  if (stat(first.c_str(), &a) != 0 || stat(second.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

FilePtr openFile(const std::filesystem::path& path, const char* mode) {
  // "e": close on exec, so started programs do not inherit this process's files.
  return FilePtr(std::fopen(path.c_str(), (std::string(mode) + "e").c_str()));
}

}  // namespace ulvenor::boot
