#include "transfer/object_cache.h"

#include <cstdio>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "release/digest.h"

namespace ulvenor::boot {

namespace {

constexpr std::size_t kCopyBlock = 1 << 20;

// Copies exactly `size` bytes from source to destination, hashing them.
bool copyHashed(std::FILE* source, std::FILE* destination, std::uint64_t size, Sha256& hash) {
  std::vector<char> buffer(kCopyBlock);
  while (size > 0) {
    std::size_t request = size < kCopyBlock ? static_cast<std::size_t>(size) : kCopyBlock;
    if (std::fread(buffer.data(), 1, request, source) != request) return false;
    hash.update(buffer.data(), request);
    if (std::fwrite(buffer.data(), 1, request, destination) != request) return false;
    size -= request;
  }
  return true;
}

// Positions a stream at a 64-bit offset.
bool seekTo(std::FILE* file, std::uint64_t offset) {
#ifdef _WIN32
  return _fseeki64(file, static_cast<long long>(offset), SEEK_SET) == 0;
#else
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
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

bool objectExists(const std::filesystem::path& objectsDir, std::string_view sha256) noexcept {
  try {
    std::error_code error;
    return std::filesystem::is_regular_file(objectPath(objectsDir, sha256), error);
  } catch (...) {
    return false;
  }
}

void commitObject(const std::filesystem::path& objectsDir, std::string_view sha256) {
  renameReplacing(partialPath(objectsDir, sha256), objectPath(objectsDir, sha256));
}

bool seedObject(const std::filesystem::path& objectsDir, const Chunk& chunk, const std::filesystem::path& sourceFile,
                std::uint64_t offset) {
  std::error_code error;
  std::uint64_t sourceSize = std::filesystem::file_size(sourceFile, error);
  if (error || sourceSize < offset || sourceSize - offset < chunk.size) return false;

  auto object = objectPath(objectsDir, chunk.sha256);
  std::filesystem::create_directories(object.parent_path());
  auto partial = partialPath(objectsDir, chunk.sha256);
  bool good = false;
  {
    FilePtr source = openFile(sourceFile, "rb");
    FilePtr target = openFile(partial, "wb");
    if (source && target && seekTo(source.get(), offset)) {
      Sha256 hash;
      good = copyHashed(source.get(), target.get(), chunk.size, hash) && std::fflush(target.get()) == 0 &&
             hash.hexDigest() == chunk.sha256;
    }
    if (target && std::fclose(target.release()) != 0) good = false;
  }
  if (good) {
    commitObject(objectsDir, chunk.sha256);
    return true;
  }
  std::filesystem::remove(partial, error);
  return false;
}

}  // namespace ulvenor::boot
