#include "transfer/object_cache.h"

#include <cstdio>
#include <set>
#include <vector>

#include "base/error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "release/digest.h"
#include "transfer/file_writes.h"

namespace ulvenor::boot {

namespace {

// Copies the chunk's bytes at offset of source to target, hashing what it
// writes; true when they are the chunk's.
bool copyChunk(const std::filesystem::path& sourceFile, std::uint64_t offset, const Chunk& chunk,
               const std::filesystem::path& target) {
  bool good = false;
  FilePtr source = openFile(sourceFile, "rb");
  FilePtr written = openFile(target, "wb");
  if (source && written && seekTo(source.get(), offset)) {
    Sha256 hash;
    good = copyHashed(source.get(), written.get(), chunk.size, hash) && std::fflush(written.get()) == 0 &&
           hash.hexDigest() == chunk.sha256;
  }
  if (written && std::fclose(written.release()) != 0) good = false;
  return good;
}

}  // namespace

std::filesystem::path objectPath(const std::filesystem::path& objectsDir, std::string_view sha256) {
  return objectsDir / pathFromUtf8(sha256.substr(0, 2)) / pathFromUtf8(sha256);
}

std::filesystem::path partialPath(const std::filesystem::path& objectsDir, std::string_view sha256) {
  auto path = objectPath(objectsDir, sha256);
  path += ".part";
  return path;
}

std::filesystem::path decodingPath(const std::filesystem::path& objectsDir, std::string_view sha256) {
  auto path = objectPath(objectsDir, sha256);
  path += ".decoding";
  return path;
}

bool objectExists(const std::filesystem::path& objectsDir, std::string_view sha256) noexcept {
  try {
    std::error_code error;
    return std::filesystem::is_regular_file(objectPath(objectsDir, sha256), error);
  } catch (...) {
    return false;
  }
}

bool cacheIsAbsent(const std::filesystem::path& objectsDir) noexcept {
  try {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(objectsDir, error);
    return status.type() == std::filesystem::file_type::not_found;
  } catch (...) {
    return false;
  }
}

void commitObject(const std::filesystem::path& objectsDir, std::string_view sha256) {
  commitObject(objectsDir, sha256, partialPath(objectsDir, sha256));
}

void commitObject(const std::filesystem::path& objectsDir, std::string_view sha256,
                  const std::filesystem::path& verified) {
  // Not forced to the disk: an object is only ever used to make a file whose
  // whole digest is checked and which is flushed before anyone relies on it.
  // A power loss can leave an object whose name promises bytes it lost; the
  // check of the file built from it finds that, and the object comes again.
  renameReplacing(verified, objectPath(objectsDir, sha256));
}

void putObject(const std::filesystem::path& objectsDir, std::string_view sha256,
               std::span<const unsigned char> bytes) {
  writeUnflushed(partialPath(objectsDir, sha256), bytes);
  commitObject(objectsDir, sha256);
}

bool seedObject(const std::filesystem::path& objectsDir, const Chunk& chunk, const std::filesystem::path& sourceFile,
                std::uint64_t offset) {
  std::error_code error;
  std::uint64_t sourceSize = std::filesystem::file_size(sourceFile, error);
  if (error || sourceSize < offset || sourceSize - offset < chunk.size) return false;

  auto object = objectPath(objectsDir, chunk.sha256);
  createDirectories(object.parent_path());
  // Beside the partial file, not in it: the download of the chunk that a
  // stopped run began keeps its bytes when these turn out not to be the
  // chunk's (a leftover file with a hole where the chunk goes, a damaged one).
  auto copy = decodingPath(objectsDir, chunk.sha256);
  const bool good = offset == 0 && sourceSize == chunk.size
                        ? copyFileWithDigest(sourceFile, copy, chunk.size, chunk.sha256)
                        : copyChunk(sourceFile, offset, chunk, copy);
  if (good) {
    commitObject(objectsDir, chunk.sha256, copy);
    return true;
  }
  std::filesystem::remove(copy, error);
  return false;
}

std::vector<Chunk> discardDamagedObjects(const std::filesystem::path& objectsDir, const std::vector<Chunk>& chunks) {
  std::vector<Chunk> damaged;
  std::set<std::string_view> seen;
  for (const Chunk& chunk : chunks) {
    if (!seen.insert(chunk.sha256).second) continue;
    const auto path = objectPath(objectsDir, chunk.sha256);
    if (fileHasDigest(path, chunk.size, chunk.sha256)) continue;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    damaged.push_back(chunk);
  }
  return damaged;
}

}  // namespace ulvenor::boot
