#include "engine/version_builder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "base/error.h"
#include "base/work_pool.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/path_safety.h"
#include "release/digest.h"
#include "state/stored_manifest.h"
#include "transfer/file_assembly.h"
#include "transfer/file_writes.h"
#include "transfer/object_cache.h"

namespace ulvenor::boot {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMebibyte = 1048576;
constexpr std::uint64_t kDiskReserve = 64 * kMebibyte;
// Copies and assemblies wait on the file system as much as on the processor.
constexpr std::size_t kPlaceThreads = 4;
constexpr auto kProgressTick = std::chrono::milliseconds(100);

// Where the bytes of one chunk already sit on disk.
struct ChunkLocation {
  fs::path file;
  std::uint64_t offset = 0;
};
// Every known place of a chunk, in the order found: seeding tries them in turn,
// so a place that no longer holds the bytes (edited, or the staging directory
// of a build that finished) does not hide the others.
using ReuseIndex = std::map<std::string, std::vector<ChunkLocation>, std::less<>>;

// Adds each chunk of the files to the plan once per release.
class ChunkNoter {
 public:
  ChunkNoter(BuildPlan& plan, const fs::path& objectsDir)
      : plan_(plan), objectsDir_(objectsDir), cacheAbsent_(cacheIsAbsent(objectsDir)) {}

  void noteFiles(const std::vector<FileEntry>& files) {
    for (const FileEntry& file : files) {
      plan_.installBytes += file.size;
      for (const Chunk& chunk : file.chunks) note(chunk);
    }
  }

 private:
  void note(const Chunk& chunk) {
    if (!seen_.insert(chunk.sha256).second) return;
    if (!cacheAbsent_ && objectExists(objectsDir_, chunk.sha256)) return;
    plan_.missing.push_back(chunk);
    plan_.missingBytes += chunk.size;
    plan_.downloadBytes += transferBytes(chunk);
  }

  BuildPlan& plan_;
  const fs::path& objectsDir_;
  const bool cacheAbsent_;
  std::set<std::string, std::less<>> seen_;
};

bool isDirectory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// Whatever is at path goes; failures are left for the next step to report.
void removeQuietly(const fs::path& path) { removeTree(path); }

// Maps each chunk of the files not yet indexed to its place under directory.
void indexFiles(const std::vector<FileEntry>& files, const fs::path& directory, ReuseIndex& index) {
  for (const FileEntry& file : files) {
    const fs::path path = directory / safeRelativePath(file.path);
    std::uint64_t offset = 0;
    for (const Chunk& chunk : file.chunks) {
      index[chunk.sha256].push_back(ChunkLocation{path, offset});
      offset += chunk.size;
    }
  }
}

bool seedFromAnyPlace(const fs::path& objectsDir, const Chunk& chunk, const ReuseIndex& index) {
  const auto found = index.find(chunk.sha256);
  if (found == index.end()) return false;
  for (const ChunkLocation& place : found->second) {
    if (seedObject(objectsDir, chunk, place.file, place.offset)) return true;
  }
  return false;
}

// Whole-file objects a build moved into its staging directory, put back into
// the cache unless the build completes: the next run would fetch them again.
class MovedObjects {
 public:
  explicit MovedObjects(const fs::path& objectsDir) : objectsDir_(objectsDir) {}
  ~MovedObjects() {
    for (const auto& [sha256, place] : moved_) {
      try {
        renameReplacing(place, objectPath(objectsDir_, sha256));
      } catch (...) {
        // Still in the staging directory, where the next run's reuse finds it.
      }
    }
  }
  MovedObjects(const MovedObjects&) = delete;
  MovedObjects& operator=(const MovedObjects&) = delete;

  void add(const std::string& sha256, const fs::path& place) { moved_.emplace_back(sha256, place); }
  // The build completed: the objects stay where they are.
  void keep() { moved_.clear(); }

 private:
  const fs::path& objectsDir_;
  std::vector<std::pair<std::string, fs::path>> moved_;
};

// What an earlier build of a directory left: the staging twin of a killed or
// failed build, or the directory itself when it was finished but never
// recorded. Indexed so that reuse copies the bytes back into the cache.
// A folder that is not there holds none of the files: it is looked at once,
// not once per file.
void indexLeftovers(const std::vector<FileEntry>& files, const fs::path& target, ReuseIndex& index) {
  for (const fs::path& folder : {stagingPathFor(target), target}) {
    if (isDirectory(folder)) indexFiles(files, folder, index);
  }
}

// The file lists a plan builds: components first, then the version's own.
std::vector<const std::vector<FileEntry>*> fileListsOf(const BuildPlan& plan) {
  std::vector<const std::vector<FileEntry>*> fileLists;
  for (const Component& component : plan.components) fileLists.push_back(&component.files);
  if (plan.buildVersionDir && plan.release != nullptr) fileLists.push_back(&plan.release->files);
  return fileLists;
}

bool isOneChunkFile(const FileEntry& file) {
  return file.chunks.size() == 1 && file.chunks.front().sha256 == file.sha256;
}

// How many times the files name each chunk.
std::map<std::string_view, unsigned> countChunkUses(const std::vector<const std::vector<FileEntry>*>& fileLists) {
  std::map<std::string_view, unsigned> uses;
  for (const auto* files : fileLists) {
    for (const FileEntry& file : *files) {
      for (const Chunk& chunk : file.chunks) ++uses[chunk.sha256];
    }
  }
  return uses;
}

// Whether the download wrote the whole file into the staging tree: its one
// chunk, or every piece of it.
bool wasDelivered(const FileEntry& file, const std::set<std::string, std::less<>>& delivered) {
  if (file.chunks.empty() || delivered.empty()) return false;
  if (file.chunks.size() == 1) return isOneChunkFile(file) && delivered.contains(file.sha256);
  return std::all_of(file.chunks.begin(), file.chunks.end(),
                     [&](const Chunk& chunk) { return delivered.contains(chunk.sha256); });
}

// The missing chunks that the lists need only as files of their own: a piece
// of a larger file has to be in the cache to be assembled.
std::set<std::string, std::less<>> wantedOnlyWhole(const std::vector<const std::vector<FileEntry>*>& fileLists,
                                                   const std::vector<Chunk>& missing) {
  std::set<std::string_view> whole, pieces;
  for (const auto* files : fileLists) {
    for (const FileEntry& file : *files) {
      if (isOneChunkFile(file)) {
        whole.insert(file.sha256);
      } else {
        for (const Chunk& chunk : file.chunks) pieces.insert(chunk.sha256);
      }
    }
  }
  std::set<std::string, std::less<>> wanted;
  for (const Chunk& chunk : missing) {
    if (whole.contains(chunk.sha256) && !pieces.contains(chunk.sha256)) wanted.insert(chunk.sha256);
  }
  return wanted;
}

fs::path nearestExistingAncestor(fs::path path) {
  for (;;) {
    std::error_code error;
    if (fs::exists(path, error) && !error) return path;
    fs::path parent = path.parent_path();
    if (parent.empty() || parent == path) return path;
    path = std::move(parent);
  }
}

// Makes and checks each folder of the files once, before any is placed: the
// staging tree is new, its folders are made here, and the work lock keeps
// anyone else from planting a link in it; a file name is one safe component,
// so it cannot lead elsewhere.
void makeStagingFolders(const fs::path& root, const fs::path& staging, const std::vector<FileEntry>& files) {
  std::set<fs::path> made;
  for (const FileEntry& file : files) {
    const fs::path folder = (staging / safeRelativePath(file.path)).parent_path();
    if (!made.insert(folder).second) continue;
    ensureInside(root, folder);
    createDirectories(folder);
  }
}

// Which files of a directory placeOnThreads placed, and their bytes.
struct FilesPlaced {
  std::vector<char> files;  // by index into the list; char, as threads set them
  std::size_t count = 0;
  std::uint64_t bytes = 0;
};

// Places, when it can, a file that needs nothing from the cache's bookkeeping:
// a copy from an installed file, or a file of several chunks assembled from
// their objects. Each is hashed over the bytes written and forced to the disk
// as it closes. False for any other file, and for one that failed (its target
// removed): the one-by-one pass places it, with the refetch behind it.
bool placeIndependently(const FileEntry& file, const fs::path& destination, const fs::path& objectsDir,
                        const WholeFileSources& sources) {
  if (wasDelivered(file, sources.delivered)) return false;  // in place already
  if (isOneChunkFile(file)) {
    const auto copy = sources.copies.find(file.sha256);
    return copy != sources.copies.end() && copyWholeFileFrom(file, copy->second, destination);
  }
  // A whole-file object that moves into place is the one-by-one pass's.
  if (file.chunks.size() < 2 || (sources.movable.contains(file.sha256) && objectExists(objectsDir, file.sha256))) {
    return false;
  }
  try {
    assembleFile(file, destination, objectsDir, FileFlush::Now);
    return true;
  } catch (const Error&) {
    return false;
  }
}

// Runs placeIndependently over the files on a few threads, so that copying,
// reading, hashing and writing keep both cores busy, reporting the bytes
// placed from the calling thread every 100 ms. Throws Cancelled once cancel
// is set, after the threads stopped.
FilesPlaced placeOnThreads(const std::vector<FileEntry>& files, const fs::path& staging, const fs::path& objectsDir,
                           const WholeFileSources& sources, const CancelToken& cancel,
                           const std::function<void(std::uint64_t)>& progress) {
  FilesPlaced placed;
  placed.files.assign(files.size(), 0);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> count{0};
  std::atomic<std::uint64_t> bytes{0};
  CancelToken stop;
  {
    WorkPool pool(static_cast<unsigned>(std::min<std::size_t>(files.size(), kPlaceThreads)));
    for (unsigned t = 0; t < pool.threads(); ++t) {
      pool.submit([&] {
        for (std::size_t i = next++; i < files.size() && !stop.isCancelled(); i = next++) {
          const FileEntry& file = files[i];
          if (!placeIndependently(file, staging / safeRelativePath(file.path), objectsDir, sources)) continue;
          placed.files[i] = 1;
          ++count;
          bytes += file.size;
        }
      });
    }
    try {
      do {
        if (progress) progress(bytes.load());
        if (cancel.isCancelled()) stop.cancel();
      } while (!pool.waitFor(kProgressTick));
    } catch (...) {
      stop.cancel();  // the pool waits for the threads as it goes
      throw;
    }
  }
  cancel.throwIfCancelled();
  placed.count = count.load();
  placed.bytes = bytes.load();
  return placed;
}

}  // namespace

BuildPlan VersionBuilder::plan(const ReleaseManifest& manifest, const fs::path& objectsDir) const {
  BuildPlan plan;
  ChunkNoter noter(plan, objectsDir);
  for (const Component& component : manifest.components) {
    const std::string recorded = state_.installedComponentHash(component.name, component.version);
    if (!recorded.empty() && recorded != component.hash) {
      throw Error("component " + component.name + " " + component.version +
                  " changed without a version bump; the release is inconsistent");
    }
    if (recorded.empty() || !isDirectory(layout_.componentDir(component.name, component.version))) {
      plan.components.push_back(std::cref(component));
      noter.noteFiles(component.files);
    }
  }
  const bool versionInstalled =
      state_.versionRecord(manifest.version).has_value() && isDirectory(layout_.versionDir(manifest.version));
  plan.buildVersionDir = !versionInstalled;
  if (plan.buildVersionDir) noter.noteFiles(manifest.files);
  plan.release = &manifest;
  return plan;
}

void VersionBuilder::planCopies(BuildPlan& plan) const {
  const std::set<std::string, std::less<>> wanted = wantedOnlyWhole(fileListsOf(plan), plan.missing);
  if (wanted.empty()) return;
  forEachInstalledFileList([&](const std::vector<FileEntry>& files, const fs::path& directory) {
    // Looked at once per folder: one that is gone holds none of its files.
    if (!isDirectory(directory)) return;
    for (const FileEntry& file : files) {
      if (isOneChunkFile(file) && wanted.contains(file.sha256)) {
        plan.copies[file.sha256].push_back(directory / safeRelativePath(file.path));
      }
    }
  });
  if (plan.copies.empty()) return;

  std::vector<Chunk> stillMissing;
  std::uint64_t copied = 0;
  for (Chunk& chunk : plan.missing) {
    if (plan.copies.contains(chunk.sha256)) {
      copied += chunk.size;
      plan.downloadBytes -= transferBytes(chunk);
    } else {
      stillMissing.push_back(std::move(chunk));
    }
  }
  logMessage("info", "copying " + std::to_string(plan.copies.size()) + " unchanged files, " + std::to_string(copied) +
                         " bytes, from installed files");
  plan.missing = std::move(stillMissing);
  plan.missingBytes -= copied;
}

void VersionBuilder::reuse(BuildPlan& plan, const fs::path& objectsDir, const CancelToken& cancel) const {
  if (plan.missing.empty()) return;

  ReuseIndex index;
  forEachInstalledFileList([&](const std::vector<FileEntry>& files, const fs::path& directory) {
    indexFiles(files, directory, index);
  });
  for (const Component& component : plan.components) {
    indexLeftovers(component.files, layout_.componentDir(component.name, component.version), index);
  }
  if (plan.buildVersionDir && plan.release != nullptr) {
    indexLeftovers(plan.release->files, layout_.versionDir(plan.release->version), index);
  }

  std::vector<Chunk> stillMissing;
  std::uint64_t reused = 0;
  for (Chunk& chunk : plan.missing) {
    cancel.throwIfCancelled();
    if (seedFromAnyPlace(objectsDir, chunk, index)) {
      plan.verified.insert(chunk.sha256);
      reused += chunk.size;
      plan.downloadBytes -= transferBytes(chunk);
    } else {
      stillMissing.push_back(std::move(chunk));
    }
  }
  if (reused > 0) logMessage("info", "reused " + std::to_string(reused) + " bytes from installed files");
  plan.missing = std::move(stillMissing);
  plan.missingBytes -= reused;
}

void VersionBuilder::chooseFetches(BuildPlan& plan) const {
  plan.fetches = boot::chooseFetches(fileListsOf(plan), plan.missing, installedFiles());
  plan.downloadBytes = transferBytes(plan.fetches);
}

void VersionBuilder::prepareStaging(BuildPlan& plan) const {
  const std::vector<const std::vector<FileEntry>*> fileLists = fileListsOf(plan);
  const SoleWholeFileObjects sole = soleWholeFileObjects(fileLists);
  const std::map<std::string_view, unsigned> chunkUses = countChunkUses(fileLists);
  std::set<std::string_view> fetched, byDelta;
  for (const Chunk& chunk : plan.missing) fetched.insert(chunk.sha256);
  for (const FetchItem& item : plan.fetches) {
    if (item.delta) byDelta.insert(item.object.sha256);
  }
  // A file of several chunks is written piece by piece where each piece is
  // its own: a delta would make it whole instead.
  auto deliverable = [&](const FileEntry& file) {
    if (file.chunks.empty() || !sole.contains(file.sha256)) return false;
    if (isOneChunkFile(file)) return fetched.contains(file.sha256);
    return !byDelta.contains(file.sha256) && std::all_of(file.chunks.begin(), file.chunks.end(), [&](const Chunk& c) {
      return fetched.contains(c.sha256) && chunkUses.at(c.sha256) == 1;
    });
  };
  auto prepare = [&](const std::vector<FileEntry>& files, const fs::path& target) {
    std::vector<const FileEntry*> delivered;
    for (const FileEntry& file : files) {
      if (deliverable(file)) delivered.push_back(&file);
    }
    // A tree that nothing is delivered into is made by the build.
    if (delivered.empty()) return;
    const fs::path staging = makeStagingTree(layout_.root, files, target);
    for (const FileEntry* file : delivered) {
      const fs::path path = staging / safeRelativePath(file->path);
      if (isOneChunkFile(*file)) {
        plan.deliveries.emplace(file->sha256, Delivery{path, std::nullopt});
        continue;
      }
      writeUnflushed(path, {});  // the pieces are written into it
      std::uint64_t offset = 0;
      for (const Chunk& chunk : file->chunks) {
        plan.deliveries.emplace(chunk.sha256, Delivery{path, offset});
        offset += chunk.size;
      }
    }
  };
  for (const Component& component : plan.components) {
    prepare(component.files, layout_.componentDir(component.name, component.version));
  }
  if (plan.buildVersionDir && plan.release != nullptr) {
    prepare(plan.release->files, layout_.versionDir(plan.release->version));
  }
}

void VersionBuilder::forEachInstalledFileList(const InstalledFileListVisitor& visit) const {
  for (const std::string& version : state_.listVersions()) {
    const auto manifest = loadStoredManifest(layout_, platform_, version);
    if (!manifest) continue;
    visit(manifest->files, layout_.versionDir(version));
    for (const Component& component : manifest->components) {
      if (state_.installedComponentHash(component.name, component.version).empty()) continue;
      visit(component.files, layout_.componentDir(component.name, component.version));
    }
  }
}

ReferenceFinder VersionBuilder::installedFiles() const {
  auto byDigest = std::make_shared<std::map<std::string, std::vector<fs::path>, std::less<>>>();
  forEachInstalledFileList([&](const std::vector<FileEntry>& files, const fs::path& directory) {
    for (const FileEntry& file : files) (*byDigest)[file.sha256].push_back(directory / safeRelativePath(file.path));
  });
  // A reference edited since it was installed would only cost the delta's
  // bytes to find out: it is checked now, and again when the delta is applied.
  return [byDigest](const std::string& sha256, std::uint64_t size) -> std::optional<fs::path> {
    const auto found = byDigest->find(sha256);
    if (found == byDigest->end()) return std::nullopt;
    for (const fs::path& path : found->second) {
      if (fileHasDigest(path, size, sha256)) return path;
    }
    return std::nullopt;
  };
}

void VersionBuilder::build(const ReleaseManifest& manifest, const BuildPlan& plan, const fs::path& objectsDir,
                           const CancelToken& cancel, const BuildCallbacks& callbacks) const {
  std::vector<const std::vector<FileEntry>*> fileLists;
  for (const Component& component : plan.components) fileLists.push_back(&component.files);
  if (plan.buildVersionDir) fileLists.push_back(&manifest.files);
  const WholeFileSources sources{soleWholeFileObjects(fileLists), plan.verified, plan.copies, plan.delivered};

  // Progress counts over all directories of the build.
  std::uint64_t earlier = 0;
  auto buildOne = [&](const std::vector<FileEntry>& files, const fs::path& target) {
    BuildCallbacks counted{{}, callbacks.refetch};
    if (callbacks.progress) counted.progress = [&](std::uint64_t placed) { callbacks.progress(earlier + placed); };
    buildDirectory(layout_.root, files, target, objectsDir, cancel, sources, counted);
    for (const FileEntry& file : files) earlier += file.size;
  };
  // Components first: a version directory never exists before the components it names.
  for (const Component& component : plan.components) {
    buildOne(component.files, layout_.componentDir(component.name, component.version));
  }
  if (plan.buildVersionDir) buildOne(manifest.files, layout_.versionDir(manifest.version));
}

std::vector<const FileEntry*> filesToBuildEarly(const BuildPlan& plan) {
  const std::vector<const std::vector<FileEntry>*> fileLists = fileListsOf(plan);
  const SoleWholeFileObjects sole = soleWholeFileObjects(fileLists);
  std::set<std::string_view> byDelta;
  for (const FetchItem& item : plan.fetches) {
    if (item.delta) byDelta.insert(item.object.sha256);
  }
  std::vector<const FileEntry*> files;
  for (const auto* list : fileLists) {
    for (const FileEntry& file : *list) {
      // A file whose pieces the download writes into place needs no building.
      if (file.chunks.size() > 1 && sole.contains(file.sha256) && !byDelta.contains(file.sha256) &&
          !plan.deliveries.contains(file.chunks.front().sha256)) {
        files.push_back(&file);
      }
    }
  }
  return files;
}

SoleWholeFileObjects soleWholeFileObjects(const std::vector<const std::vector<FileEntry>*>& fileLists) {
  std::map<std::string_view, unsigned> chunkUses = countChunkUses(fileLists);
  std::map<std::string_view, unsigned> fileUses;
  for (const auto* files : fileLists) {
    for (const FileEntry& file : *files) ++fileUses[file.sha256];
  }
  SoleWholeFileObjects sole;
  for (const auto* files : fileLists) {
    for (const FileEntry& file : *files) {
      if (file.chunks.empty()) continue;
      const unsigned uses = chunkUses[file.sha256] + (isOneChunkFile(file) ? 0 : fileUses[file.sha256]);
      if (uses == 1) sole.insert(file.sha256);
    }
  }
  return sole;
}

fs::path makeStagingTree(const fs::path& root, const std::vector<FileEntry>& files, const fs::path& target) {
  const fs::path staging = stagingPathFor(target);
  // Both are emptied before use, the target when the tree takes its place; a
  // link planted there must not lead the removal (or the build) out of the root.
  ensureInside(root, target);
  ensureInside(root, staging);
  removeQuietly(staging);  // a leftover of a cancelled or crashed build
  createDirectories(staging);
  makeStagingFolders(root, staging, files);
  return staging;
}

void buildDirectory(const fs::path& root, const std::vector<FileEntry>& files, const fs::path& target,
                    const fs::path& objectsDir, const CancelToken& cancel, const WholeFileSources& sources,
                    const BuildCallbacks& callbacks) {
  auto delivered = [&](const FileEntry& file) { return wasDelivered(file, sources.delivered); };
  // Files delivered into the staging tree were written there by this run,
  // under the work lock, after the tree was made: it stays. The target is
  // emptied before the tree takes its place.
  ensureInside(root, target);
  const fs::path staging = std::any_of(files.begin(), files.end(), delivered) ? stagingPathFor(target)
                                                                               : makeStagingTree(root, files, target);
  const FilesPlaced early = placeOnThreads(files, staging, objectsDir, sources, cancel, callbacks.progress);

  MovedObjects moved(objectsDir);
  auto placeFromCache = [&](const FileEntry& file, const fs::path& destination) {
    if (sources.movable.contains(file.sha256)) {
      try {
        const auto trust = sources.checked.contains(file.sha256) ? ObjectTrust::CheckedThisRun : ObjectTrust::Recheck;
        moveWholeFileObject(file, destination, objectsDir, trust);
        moved.add(file.sha256, destination);
        return;
      } catch (const Error&) {
        // A damaged or missing whole-file object is gone; a file of
        // several chunks still has them.
        if (file.chunks.size() == 1) throw;
      }
    }
    assembleFile(file, destination, objectsDir, FileFlush::ByCaller);
  };
  std::vector<fs::path> placedFiles;
  placedFiles.reserve(files.size() - early.count);
  std::uint64_t placed = early.bytes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (early.files[i]) continue;
    const FileEntry& file = files[i];
    const fs::path destination = staging / safeRelativePath(file.path);
    if (delivered(file)) {
      placedFiles.push_back(destination);
      placed += file.size;
      continue;
    }
    if (callbacks.progress) callbacks.progress(placed);
    cancel.throwIfCancelled();
    // A copy that failed (the installed file changed since) left the object
    // missing from the cache, which the refetch brings; so does an assembly
    // that found an object damaged.
    placeRefetchingOnce(file, objectsDir, callbacks.refetch, [&] { placeFromCache(file, destination); });
    placedFiles.push_back(destination);
    placed += file.size;
  }
  // Every file on the disk before the directory takes its final name (and so
  // before the caller records it): flushed together, not one at a time. The
  // files placed on threads were forced to the disk as they closed.
  flushFilesToDisk(placedFiles);
  if (callbacks.progress) callbacks.progress(placed);
  removeQuietly(target);
  renameReplacing(staging, target);
  moved.keep();
}

void ensureDiskSpace(const fs::path& root, std::uint64_t bytes) {
  std::error_code error;
  const fs::space_info space = fs::space(nearestExistingAncestor(root), error);
  if (error) return;  // an unanswerable question is no reason to refuse an install
  checkDiskSpace(bytes, space.available);
}

void checkDiskSpace(std::uint64_t needed, std::uint64_t available) {
  if (available >= needed && available - needed >= kDiskReserve) return;
  throw Error("not enough disk space: " + std::to_string(needed / kMebibyte + 64) + " MB needed, " +
              std::to_string(available / kMebibyte) + " MB free");
}

}  // namespace ulvenor::boot
