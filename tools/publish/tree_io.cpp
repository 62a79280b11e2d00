/*
 * Replaces and reads whole files, reporting failures as an Error that names the path. A
 * replacement is written beside its target, flushed, closed and then renamed, so a failure before
 * the rename leaves the old target untouched.
 */
#include "tools/publish/tree_io.h"

#include <cstdio>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "base/error.h"
#include "platform/text.h"

namespace ulvenor::boot::publish {
namespace fs = std::filesystem;
namespace {

bool flushToDisk(std::FILE* file) {
  // The stdio buffer must reach the system first, since the sync below only covers what the system
  // already has.
  if (std::fflush(file) != 0) return false;
#ifdef _WIN32
  return _commit(_fileno(file)) == 0;
#else
  return fsync(fileno(file)) == 0;
#endif
}

}  // namespace

void writeReplacing(const fs::path& target, std::string_view bytes) {
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (error) throw Error("cannot create " + pathToUtf8(target.parent_path()) + ": " + error.message());
  fs::path temporary = target;
  temporary += ".tmp";
  {
    // The block ends before the rename so that the file is closed by then; Windows may refuse to
    // rename an open one.
    FilePtr file = openFile(temporary, "wb");
    if (!file) throw Error("cannot write " + pathToUtf8(temporary));
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size() &&
              flushToDisk(file.get());
    if (!ok) throw Error("cannot write " + pathToUtf8(temporary));
  }
  fs::rename(temporary, target, error);
  if (error) {
    throw Error("cannot rename " + pathToUtf8(temporary) + " to " + pathToUtf8(target) + ": " +
                error.message());
  }
}

std::string readLimited(const fs::path& path, std::uint64_t limit) {
  FilePtr file = openFile(path, "rb");
  if (!file) throw Error("cannot read " + pathToUtf8(path));
  std::string bytes;
  char block[65536];
  while (std::size_t n = std::fread(block, 1, sizeof block, file.get())) {
    bytes.append(block, n);
    // Checked per block, so at most `limit` plus 65536 bytes are read; a file of exactly `limit`
    // bytes passes.
    if (bytes.size() > limit) throw Error(pathToUtf8(path) + " is larger than expected");
  }
  if (std::ferror(file.get())) throw Error("cannot read " + pathToUtf8(path));
  return bytes;
}

}  // namespace ulvenor::boot::publish
