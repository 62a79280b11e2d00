#include "transfer/file_assembly.h"

#include <cstdio>
#include <vector>

#include "base/error.h"
#include "base/io_buffer.h"
#include "platform/files.h"
#include "platform/text.h"
#include "release/digest.h"
#include "transfer/object_cache.h"

namespace ulvenor::boot {

namespace {

// Appends one chunk's object to target. Objects were verified when they entered
// the cache; the whole-file digest catches anything that changed since.
bool appendObject(const Chunk& chunk, const std::filesystem::path& objectsDir, std::FILE* target, Sha256& hash,
                  IoBuffer& buffer) {
  auto path = objectPath(objectsDir, chunk.sha256);
  FilePtr object = openFile(path, "rb");
  if (!object || regularFileSize(object.get()) != chunk.size) return false;
  for (std::uint64_t left = chunk.size; left > 0;) {
    std::size_t request = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
    if (std::fread(buffer.data(), 1, request, object.get()) != request) return false;
    hash.update(buffer.data(), request);
    if (std::fwrite(buffer.data(), 1, request, target) != request) return false;
    left -= request;
  }
  return true;
}

[[noreturn]] void failAssembly(const FileEntry& entry) {
  throw Error("assembled " + entry.path + " does not match its manifest hash");
}

// Writes the concatenation of the entry's chunk objects to target, flushed
// as asked, and checks the whole file's digest; fails as assembleFile does.
void writeChunks(const FileEntry& entry, const std::filesystem::path& target, const std::filesystem::path& objectsDir,
                 FileFlush flush) {
  createDirectories(target.parent_path());
  FilePtr file = openFile(target, "wb");
  if (!file) throw Error("cannot create " + pathToUtf8(target));

  Sha256 hash;
  IoBuffer buffer;
  bool good = true;
  for (const Chunk& chunk : entry.chunks) {
    if (!appendObject(chunk, objectsDir, file.get(), hash, buffer)) {
      good = false;
      break;
    }
  }
  // On the disk before anyone renames the file into place: a power loss
  // must not leave an empty program or library under its final name.
  good = good && std::fflush(file.get()) == 0 && (flush == FileFlush::ByCaller || flushToDisk(file.get())) &&
         hash.hexDigest() == entry.sha256;
  if (std::fclose(file.release()) != 0) good = false;
  if (good) return;

  std::error_code ignored;
  std::filesystem::remove(target, ignored);
  failAssembly(entry);
}

}  // namespace

void assembleFile(const FileEntry& entry, const std::filesystem::path& target, const std::filesystem::path& objectsDir,
                  FileFlush flush) {
  if (entry.chunks.size() > 1 && objectExists(objectsDir, entry.sha256)) {
    FileEntry whole = entry;
    whole.chunks = {Chunk{entry.sha256, entry.size, std::nullopt}};
    try {
      writeChunks(whole, target, objectsDir, flush);
      return;
    } catch (const Error&) {
      std::error_code ignored;
      std::filesystem::remove(objectPath(objectsDir, entry.sha256), ignored);
    }
  }
  writeChunks(entry, target, objectsDir, flush);
}

bool makeWholeFileObject(const FileEntry& entry, const std::filesystem::path& objectsDir) noexcept {
  const auto building = decodingPath(objectsDir, entry.sha256);
  try {
    writeChunks(entry, building, objectsDir, FileFlush::ByCaller);
    commitObject(objectsDir, entry.sha256, building);
    return true;
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(building, ignored);
    return false;
  }
}

void moveWholeFileObject(const FileEntry& entry, const std::filesystem::path& target,
                         const std::filesystem::path& objectsDir, ObjectTrust trust) {
  const auto object = objectPath(objectsDir, entry.sha256);
  // Reads the object once, where a copy would read, write and hash it.
  std::error_code error;
  const bool good = trust == ObjectTrust::CheckedThisRun
                        ? std::filesystem::file_size(object, error) == entry.size && !error
                        : fileHasDigest(object, entry.size, entry.sha256);
  if (!good) {
    std::error_code ignored;
    std::filesystem::remove(object, ignored);
    failAssembly(entry);
  }
  renameReplacing(object, target);
}

bool copyWholeFileFrom(const FileEntry& entry, const std::vector<std::filesystem::path>& places,
                       const std::filesystem::path& target) noexcept {
  try {
    for (const std::filesystem::path& place : places) {
      // The digest is taken over the bytes written, so whatever the source
      // turned into since it was installed, only the right bytes stay.
      if (copyFileWithDigest(place, target, entry.size, entry.sha256, CopyFlush::ToDisk)) return true;
    }
  } catch (...) {
  }
  std::error_code ignored;
  std::filesystem::remove(target, ignored);
  return false;
}

void placeRefetchingOnce(const FileEntry& entry, const std::filesystem::path& objectsDir,
                         const ObjectRefetch& refetch, const std::function<void()>& place) {
  std::vector<Chunk> damaged;
  try {
    place();
    return;
  } catch (const Error&) {
    // Objects are trusted once they are in the cache, so a damaged one would
    // fail every later run the same way: it goes, and comes back once.
    if (!refetch) throw;
    damaged = discardDamagedObjects(objectsDir, entry.chunks);
    if (damaged.empty()) throw;
  }
  refetch(damaged);
  place();
}

}  // namespace ulvenor::boot
