#include "tools/publish/file_deltas.h"

#include <algorithm>
#include <future>

#include "base/error.h"
#include "platform/files.h"
#include "release/digest.h"
#include "tools/publish/bsdiff_delta.h"
#include "tools/publish/decode_check.h"
#include "tools/publish/warning.h"
#include "tools/publish/zstd_compression.h"

namespace ulvenor::boot::publish {
namespace {

const char* methodLabel(DeltaMethod method) { return method == DeltaMethod::Bsdiff ? "bsdiff" : "zstd-patch"; }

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
    printWarning(std::string("dropped the ") + methodLabel(method) + " delta of " + target.path + ": " + why);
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

}  // namespace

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

void makeDeltas(const DeltaJob& job, ObjectStore& store, int level) {
  StoredFile& target = *job.target;
  const std::string newBytes = readStoredFile(store, plainChunks(target), target.size, target.sha256);
  for (const auto& source : job.sources) {
    std::string oldBytes;
    try {
      oldBytes = readStoredFile(store, source.chunks, source.size, source.sha256);
    } catch (const Error& failure) {
      printWarning("no delta of " + target.path + " from " + source.sha256 + ": " + failure.what());
      continue;
    }
    if (!worthADelta(oldBytes, newBytes)) continue;
    // The two methods in parallel: one large file is often the whole update.
    auto patch = std::async(std::launch::async, [&] {
      return tryDelta(DeltaMethod::ZstdPatch, oldBytes, source, newBytes, target, level);
    });
    auto bsdiff = tryDelta(DeltaMethod::Bsdiff, oldBytes, source, newBytes, target, level);
    // Only the smaller from each old file: a reader never wants the other.
    if (std::optional<MadeDelta> kept = smaller(std::move(bsdiff), patch.get())) {
      store.put(kept->entry.object.sha256, kept->bytes);
      target.deltas.push_back(std::move(kept->entry));
    }
  }
  std::stable_sort(target.deltas.begin(), target.deltas.end(),
                   [](const FileDelta& a, const FileDelta& b) { return a.object.size < b.object.size; });
}

}  // namespace ulvenor::boot::publish
