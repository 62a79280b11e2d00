#include "tools/publish/file_deltas.h"

#include <algorithm>
#include <future>
#include <new>

#include "base/error.h"
#include "base/format_size.h"
#include "platform/files.h"
#include "release/digest.h"
#include "tools/publish/bsdiff_delta.h"
#include "tools/publish/decode_check.h"
#include "tools/publish/warning.h"
#include "tools/publish/zstd_compression.h"
#include "tools/publish/zstd_memory.h"

namespace ulvenor::boot::publish {
namespace {

// A delta and its bytes.
struct MadeDelta {
  FileDelta entry;
  std::string bytes;
};

// The delta of `method`, or nothing when it does not pay or does not decode.
std::optional<MadeDelta> tryDelta(DeltaMethod method, const std::string& oldBytes, const FileEntry& source,
                                  const std::string& newBytes, const StoredFile& target, int level) {
  std::string delta = method == DeltaMethod::Bsdiff ? makeBsdiffDelta(asBytes(oldBytes), asBytes(newBytes), level)
                                                    : zstdCompress(asBytes(newBytes), asBytes(oldBytes), level);
  if (delta.size() >= compressedTotal(target)) return std::nullopt;
  std::string why;
  if (!deltaDecodesTo(method, asBytes(delta), asBytes(oldBytes), target.size, target.sha256, &why)) {
    printWarning(std::string("dropped the ") + deltaMethodName(method) + " delta of " + target.path + ": " + why);
    return std::nullopt;
  }
  FileDelta entry{method, source.sha256, source.size, {sha256Hex(delta), delta.size()}};
  return MadeDelta{std::move(entry), std::move(delta)};
}

// The smaller of two possible deltas.
std::optional<MadeDelta> smaller(std::optional<MadeDelta> a, std::optional<MadeDelta> b) {
  if (!a || (b && b->bytes.size() < a->bytes.size())) return b;
  return a;
}

// Whether the old file explains enough of the new one for a delta to pay:
// a fast patch against it must beat a fast compression of the new file
// alone. Finding out with the real methods costs minutes on unrelated
// inputs of some megabytes (the suffix matching gains nothing there).
bool worthADelta(const std::string& oldBytes, const std::string& newBytes) {
  constexpr int kProbeLevel = 1;
  const std::size_t alone = zstdCompress(asBytes(newBytes), {}, kProbeLevel).size();
  const std::size_t patched = zstdCompress(asBytes(newBytes), asBytes(oldBytes), kProbeLevel).size();
  return patched < alone - alone / 10;
}

// The smaller delta of the two methods from one old file, or none; the
// methods side by side on two threads, or one after the other.
std::optional<MadeDelta> bestDelta(const std::string& oldBytes, const FileEntry& source, const std::string& newBytes,
                                   const StoredFile& target, int level, bool sideBySide) {
  const auto patch = [&] { return tryDelta(DeltaMethod::ZstdPatch, oldBytes, source, newBytes, target, level); };
  if (!sideBySide) {
    std::optional<MadeDelta> bsdiff = tryDelta(DeltaMethod::Bsdiff, oldBytes, source, newBytes, target, level);
    return smaller(std::move(bsdiff), patch());
  }
  // One large file is often the whole update.
  auto patched = std::async(std::launch::async, patch);
  std::optional<MadeDelta> bsdiff = tryDelta(DeltaMethod::Bsdiff, oldBytes, source, newBytes, target, level);
  return smaller(std::move(bsdiff), patched.get());
}

// The better delta from `source`, or none: also when its objects are missing
// or damaged (with a note on standard error) or it does not pay.
std::optional<MadeDelta> deltaFrom(const ObjectStore& store, const FileEntry& source, const std::string& newBytes,
                                   const StoredFile& target, int level, bool sideBySide) {
  std::string oldBytes;
  try {
    oldBytes = readStoredFile(store, source.chunks, source.size, source.sha256);
  } catch (const Error& failure) {
    printWarning("no delta of " + target.path + " from " + source.sha256 + ": " + failure.what());
    return std::nullopt;
  }
  if (!worthADelta(oldBytes, newBytes)) return std::nullopt;
  return bestDelta(oldBytes, source, newBytes, target, level, sideBySide);
}

}  // namespace

DeltaMemory deltaMemory(std::uint64_t oldSize, std::uint64_t newSize, int level) {
  const std::uint64_t suffixBytes = oldSize < (1ull << 31) ? 4 : 8;
  const std::uint64_t files = oldSize + newSize;
  // The records (add and extra bytes) and the delta decoded back each take
  // at most the new file's length; a frame's output as much again.
  const std::uint64_t bsdiff = suffixBytes * oldSize + 2 * newSize +
                               zstdContextMemory(level, std::min<unsigned>(kBsdiffStreamWindowLog, windowLogCovering(newSize)));
  const std::uint64_t patch = 2 * newSize + zstdContextMemory(level, windowLogCovering(oldSize + newSize));
  return {files + bsdiff + patch, files + std::max(bsdiff, patch)};
}

std::uint64_t largestDeltaWithin(std::uint64_t budget, int level) {
  std::uint64_t low = 0, high = budget;  // the figure grows with the size
  while (low < high) {
    const std::uint64_t middle = low + (high - low + 1) / 2;
    if (deltaMemory(middle, middle, level).sequential <= budget) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return low;
}

std::uint64_t deltaJobMemory(const DeltaJob& job, std::uint64_t budget, int level) {
  std::uint64_t most = 0;
  for (const auto& source : job.sources) {
    const DeltaMemory memory = deltaMemory(source.size, job.target->size, level);
    if (memory.parallel <= budget) {
      most = std::max(most, memory.parallel);
    } else if (memory.sequential <= budget) {
      most = std::max(most, memory.sequential);
    }
  }
  return most;
}

std::vector<DeltaJob> deltaJobs(std::vector<StoredFile>& files, const std::vector<const std::vector<FileEntry>*>& earlier,
                                std::uint64_t maxSize) {
  std::vector<DeltaJob> jobs;
  for (auto& file : files) {
    if (file.size == 0 || file.size > maxSize) continue;
    DeltaJob job{&file, {}};
    for (const auto* list : earlier) {
      for (const auto& old : *list) {
        if (old.path != file.path || old.sha256 == file.sha256 || old.size == 0 || old.size > maxSize) continue;
        const bool seen = std::any_of(job.sources.begin(), job.sources.end(),
                                      [&](const FileEntry& source) { return source.sha256 == old.sha256; });
        if (!seen) job.sources.push_back(old);
      }
    }
    if (!job.sources.empty()) jobs.push_back(std::move(job));
  }
  return jobs;
}

std::string readStoredFile(const ObjectStore& store, const std::vector<Chunk>& chunks, std::uint64_t size,
                           const std::string& sha256) {
  std::string bytes;
  bytes.reserve(size);
  for (const auto& chunk : chunks) {
    if (bytes.size() + chunk.size > size) break;
    bytes += readFile(store.pathOf(chunk.sha256), chunk.size);
  }
  if (bytes.size() != size || sha256Hex(bytes) != sha256) {
    throw Error("the objects of file " + sha256 + " do not make up its bytes");
  }
  return bytes;
}

std::vector<Chunk> plainChunks(const StoredFile& file) {
  std::vector<Chunk> chunks;
  for (const auto& chunk : file.chunks) chunks.push_back({chunk.sha256, chunk.size, std::nullopt});
  return chunks;
}

// Memory running out is expected with large files and many jobs: it costs
// this file its delta, not the release.
void makeDeltas(const DeltaJob& job, ObjectStore& store, int level, std::uint64_t memoryBudget) {
  StoredFile& target = *job.target;
  std::string newBytes;
  try {
    newBytes = readStoredFile(store, plainChunks(target), target.size, target.sha256);
  } catch (const std::bad_alloc&) {
    printWarning("no delta of " + target.path + ": out of memory");
    return;
  }
  for (const auto& source : job.sources) {
    const DeltaMemory memory = deltaMemory(source.size, target.size, level);
    if (memory.sequential > memoryBudget) {
      printWarning("no delta of " + target.path + " from " + source.sha256 + ": it needs about " +
                   formatSize(memory.sequential) + " of memory, more than the budget of " + formatSize(memoryBudget));
      continue;
    }
    std::optional<MadeDelta> kept;
    try {
      kept = deltaFrom(store, source, newBytes, target, level, memory.parallel <= memoryBudget);
    } catch (const std::bad_alloc&) {
      printWarning("no delta of " + target.path + " from " + source.sha256 + ": out of memory");
    }
    // Only the smaller from each old file: a reader never wants the other.
    if (kept) {
      store.put(kept->entry.object.sha256, kept->bytes);
      target.deltas.push_back(std::move(kept->entry));
    }
  }
  std::stable_sort(target.deltas.begin(), target.deltas.end(),
                   [](const FileDelta& a, const FileDelta& b) { return a.object.size < b.object.size; });
}

}  // namespace ulvenor::boot::publish
