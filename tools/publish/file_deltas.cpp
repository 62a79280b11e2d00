#include "tools/publish/file_deltas.h"

#include <algorithm>
#include <future>
#include <new>
#include <set>
#include <string_view>

#include "base/error.h"
#include "base/format_size.h"
#include "codec/pe_image.h"
#include "platform/files.h"
#include "release/digest.h"
#include "tools/publish/bsdiff_delta.h"
#include "tools/publish/decode_check.h"
#include "tools/publish/rename_sources.h"
#include "tools/publish/warning.h"
#include "tools/publish/x86_delta.h"
#include "tools/publish/zstd_compression.h"
#include "tools/publish/zstd_memory.h"

namespace ulvenor::boot::publish {
namespace {

// A delta and its bytes.
struct MadeDelta {
  FileDelta entry;
  std::string bytes;
};

// The delta of `method`; none when the method does not apply to the files.
std::optional<std::string> deltaBytes(DeltaMethod method, const std::string& oldBytes, const std::string& newBytes,
                                      int level) {
  switch (method) {
    case DeltaMethod::ZstdPatch:
      return zstdCompress(asBytes(newBytes), asBytes(oldBytes), level);
    case DeltaMethod::Bsdiff:
      return makeBsdiffDelta(asBytes(oldBytes), asBytes(newBytes), level);
    case DeltaMethod::X86_64:
      return makeX86Delta(asBytes(oldBytes), asBytes(newBytes), level);
  }
  return std::nullopt;
}

// The delta of `method`, or nothing when it does not pay or does not decode.
std::optional<MadeDelta> tryDelta(DeltaMethod method, const std::string& oldBytes, const FileEntry& source,
                                  const std::string& newBytes, const StoredFile& target, int level) {
  std::optional<std::string> delta = deltaBytes(method, oldBytes, newBytes, level);
  if (!delta || delta->size() >= compressedTotal(target)) return std::nullopt;
  std::string why;
  if (!deltaDecodesTo(method, asBytes(*delta), asBytes(oldBytes), target.size, target.sha256, &why)) {
    printWarning(std::string("dropped the ") + deltaMethodName(method) + " delta of " + target.path + ": " + why);
    return std::nullopt;
  }
  FileDelta entry{method, source.sha256, source.size, {sha256Hex(*delta), delta->size()}};
  return MadeDelta{std::move(entry), std::move(*delta)};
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

// The smallest delta of the methods from one old file, or none: "bsdiff"
// and then, for programs, "x86-64" on this thread, "zstd-patch" beside them
// on another or after them.
std::optional<MadeDelta> bestDelta(const std::string& oldBytes, const FileEntry& source, const std::string& newBytes,
                                   const StoredFile& target, int level, const SourcePlan& plan, bool sideBySide) {
  const auto patch = [&] { return tryDelta(DeltaMethod::ZstdPatch, oldBytes, source, newBytes, target, level); };
  const auto matched = [&] {
    std::optional<MadeDelta> best = tryDelta(DeltaMethod::Bsdiff, oldBytes, source, newBytes, target, level);
    if (plan.programs) best = smaller(std::move(best), tryDelta(DeltaMethod::X86_64, oldBytes, source, newBytes, target, level));
    return best;
  };
  if (!sideBySide) return smaller(matched(), patch());
  // One large file is often the whole update.
  auto patched = std::async(std::launch::async, patch);
  std::optional<MadeDelta> best = matched();
  return smaller(std::move(best), patched.get());
}

// The better delta from `source`, or none: also when its objects are missing
// or damaged (with a note on standard error) or it does not pay.
std::optional<MadeDelta> deltaFrom(const ObjectStore& store, const FileEntry& source, const std::string& newBytes,
                                   const StoredFile& target, int level, const SourcePlan& plan, bool sideBySide) {
  std::string oldBytes;
  try {
    oldBytes = readStoredFile(store, source.chunks, source.size, source.sha256);
  } catch (const Error& failure) {
    printWarning("no delta of " + target.path + " from " + source.sha256 + ": " + failure.what());
    return std::nullopt;
  }
  if (!worthADelta(oldBytes, newBytes)) return std::nullopt;
  return bestDelta(oldBytes, source, newBytes, target, level, plan, sideBySide);
}

}  // namespace

DeltaMemory deltaMemory(std::uint64_t oldSize, std::uint64_t newSize, int level, bool programs) {
  const std::uint64_t suffixBytes = oldSize < (1ull << 31) ? 4 : 8;
  const std::uint64_t files = oldSize + newSize;
  // The records (add and extra bytes) and the delta decoded back each take
  // at most the new file's length; a frame's output as much again.
  std::uint64_t matched = suffixBytes * oldSize + 2 * newSize +
                          zstdContextMemory(level, std::min<unsigned>(kBsdiffStreamWindowLog, windowLogCovering(newSize)));
  // The "x86-64" method matches like "bsdiff" on masked copies of both
  // files while the "bsdiff" delta is kept; then the old file's references
  // (4 bytes each, at most one per 4 bytes) and the address map (at most 2
  // bytes per new byte) replace the suffix array.
  if (programs) matched += 2 * oldSize + 2 * newSize;
  const std::uint64_t patch = 2 * newSize + zstdContextMemory(level, windowLogCovering(oldSize + newSize));
  return {files + matched + patch, files + std::max(matched, patch)};
}

std::uint64_t largestDeltaWithin(std::uint64_t budget, int level) {
  std::uint64_t low = 0, high = budget;  // the figure grows with the size
  while (low < high) {
    const std::uint64_t middle = low + (high - low + 1) / 2;
    if (deltaMemory(middle, middle, level, false).sequential <= budget) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return low;
}

namespace {

// The first bytes of a file stored as `chunks`, enough to tell a program;
// empty when they cannot be read.
std::string storedHead(const ObjectStore& store, const std::vector<Chunk>& chunks) {
  std::string head;
  try {
    for (const auto& chunk : chunks) {
      if (head.size() >= kPeProbeSize) break;
      head += readFile(store.pathOf(chunk.sha256), chunk.size);
    }
  } catch (const Error&) {
    return {};
  }
  return head;
}

}  // namespace

SourcePlan planSource(const ObjectStore& store, const StoredFile& target, const FileEntry& source,
                      std::uint64_t budget, int level) {
  SourcePlan plan;
  plan.programs = source.size < kPeImageSizeLimit && target.size < kPeImageSizeLimit &&
                  startsLikeX86Program(asBytes(storedHead(store, plainChunks(target)))) &&
                  startsLikeX86Program(asBytes(storedHead(store, source.chunks)));
  plan.memory = deltaMemory(source.size, target.size, level, plan.programs);
  if (plan.programs && plan.memory.sequential > budget) {
    plan.programs = false;
    plan.memory = deltaMemory(source.size, target.size, level, false);
  }
  plan.fits = plan.memory.sequential <= budget;
  return plan;
}

std::uint64_t deltaJobMemory(const DeltaJob& job, const ObjectStore& store, std::uint64_t budget, int level) {
  std::uint64_t most = 0;
  for (const auto& source : job.sources) {
    const SourcePlan plan = planSource(store, *job.target, source, budget, level);
    if (!plan.fits) continue;
    most = std::max(most, plan.memory.parallel <= budget ? plan.memory.parallel : plan.memory.sequential);
  }
  return most;
}

std::vector<DeltaJob> deltaJobs(std::vector<StoredFile>& files, const std::vector<const std::vector<FileEntry>*>& earlier,
                                std::uint64_t maxSize) {
  std::set<std::string_view> newPaths, earlierPaths, earlierContents;
  for (const StoredFile& file : files) newPaths.insert(file.path);
  RenameSources gone;
  for (const auto* list : earlier) {
    for (const FileEntry& old : *list) {
      earlierPaths.insert(old.path);
      earlierContents.insert(old.sha256);
      if (!newPaths.contains(old.path) && old.size > 0 && old.size <= maxSize) gone.add(old);
    }
  }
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
    // A file whose content is already out there needs no delta: its chunks are.
    if (!earlierPaths.contains(file.path) && !earlierContents.contains(file.sha256)) {
      if (const FileEntry* renamed = gone.likeliestFormerSelf(file.path)) job.sources.push_back(*renamed);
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
    const SourcePlan plan = planSource(store, target, source, memoryBudget, level);
    if (!plan.fits) {
      printWarning("no delta of " + target.path + " from " + source.sha256 + ": it needs about " +
                   formatSize(plan.memory.sequential) + " of memory, more than the budget of " +
                   formatSize(memoryBudget));
      continue;
    }
    std::optional<MadeDelta> kept;
    try {
      kept = deltaFrom(store, source, newBytes, target, level, plan, plan.memory.parallel <= memoryBudget);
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
