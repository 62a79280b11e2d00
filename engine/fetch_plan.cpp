/*
 * Chooses between a delta and plain chunks for each file, then turns the choices into one list of
 * fetches. Files can share chunks, so this takes two passes: the first settles every file's
 * choice, and only then is it known which chunks some file needs plainly and which serve merely as
 * a delta's fallback. Plain items come first in the list, delta items after them.
 */
#include "engine/fetch_plan.h"

#include <map>
#include <set>
#include <string>

#include "release/object_packs.h"

namespace ulvenor::boot {

namespace {

using DigestSet = std::set<std::string, std::less<>>;

// The file's chunks that are missing, each once.
std::vector<Chunk> missingChunksOf(const FileEntry& file, const DigestSet& missing) {
  std::vector<Chunk> chunks;
  DigestSet seen;
  for (const Chunk& chunk : file.chunks) {
    if (missing.contains(chunk.sha256) && seen.insert(chunk.sha256).second) chunks.push_back(chunk);
  }
  return chunks;
}

// One file's chosen delta; file points into the caller's lists, which must stay in place until the
// items are made.
struct DeltaChoice {
  const FileEntry* file = nullptr;
  FileDelta delta;
  std::filesystem::path reference;
  std::vector<Chunk> missingChunks;
};

// The smallest delta cheaper than the chunks whose reference is installed.
std::optional<DeltaChoice> cheapestDelta(const FileEntry& file, std::vector<Chunk> missingChunks,
                                         const ReferenceFinder& findReference) {
  // The price to beat, lowered with each delta accepted. If the missing chunks cost 100, a delta
  // of 120 is passed over, one of 70 is taken if its reference is found, and a later one of 70 or
  // 80 is passed over. A tie thus goes to the chunks or to the earlier delta.
  std::uint64_t best = 0;
  for (const Chunk& chunk : missingChunks) best += transferBytes(chunk);
  std::optional<DeltaChoice> choice;
  for (const FileDelta& delta : file.deltas) {
    if (delta.object.size >= best) continue;
    // Asked only for deltas that would win on size, which spares needless lookups.
    std::optional<std::filesystem::path> reference = findReference(delta.fromSha256, delta.fromSize);
    if (!reference) continue;
    best = delta.object.size;
    choice = DeltaChoice{&file, delta, std::move(*reference), {}};
  }
  if (choice) choice->missingChunks = std::move(missingChunks);
  return choice;
}

}  // namespace

std::vector<FetchItem> chooseFetches(const std::vector<const std::vector<FileEntry>*>& fileLists,
                                     const std::vector<Chunk>& missing, const ReferenceFinder& findReference) {
  DigestSet missingDigests;
  for (const Chunk& chunk : missing) missingDigests.insert(chunk.sha256);

  std::vector<DeltaChoice> deltas;
  DigestSet deltaFiles;   // whole files a delta brings
  DigestSet plainNeeded;  // chunks some file fetches as chunks
  for (const auto* files : fileLists) {
    for (const FileEntry& file : *files) {
      std::vector<Chunk> chunks = missingChunksOf(file, missingDigests);
      if (chunks.empty()) continue;
      // A delta already brings this very content, so the file's chunks must not be marked as
      // needed plainly.
      if (deltaFiles.contains(file.sha256)) continue;
      std::optional<DeltaChoice> choice;
      // Passes a copy of chunks, because the else branch needs them when no delta is chosen.
      if (!file.deltas.empty()) choice = cheapestDelta(file, chunks, findReference);
      if (choice) {
        deltaFiles.insert(file.sha256);
        deltas.push_back(std::move(*choice));
      } else {
        for (const Chunk& chunk : chunks) plainNeeded.insert(chunk.sha256);
      }
    }
  }

  // Chunks only files taking a delta need wait as those deltas' fallbacks.
  DigestSet byDeltaOnly;
  // If one file takes a delta and misses chunks x and y, and another fetches y plainly, only x
  // lands here: y gets its own item and x becomes the delta's fallback.
  for (const DeltaChoice& choice : deltas) {
    for (const Chunk& chunk : choice.missingChunks) {
      if (!plainNeeded.contains(chunk.sha256)) byDeltaOnly.insert(chunk.sha256);
    }
  }
  std::vector<FetchItem> items;
  DigestSet listed;
  for (const Chunk& chunk : missing) {
    // Repeated digests in missing yield one item. A chunk that no listed file names is not held
    // back and is fetched plainly.
    if (byDeltaOnly.contains(chunk.sha256) || !listed.insert(chunk.sha256).second) continue;
    items.push_back(FetchItem{chunk, std::nullopt, {}, {}});
  }
  for (DeltaChoice& choice : deltas) {
    FetchItem item{Chunk{choice.file->sha256, choice.file->size, std::nullopt}, std::move(choice.delta),
                   std::move(choice.reference), {}};
    // Another delta's fallback may name a chunk too: either delta may fail.
    for (Chunk& chunk : choice.missingChunks) {
      if (byDeltaOnly.contains(chunk.sha256)) item.fallback.push_back(chunk);
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::uint64_t transferBytes(const Chunk& chunk) { return installFormSize(chunk); }

std::uint64_t transferBytes(const FetchItem& item) {
  // Fallback chunks are not counted: a 10 MB file with a 1 MB delta counts as 1 MB, and a delta
  // that fails costs more.
  return item.delta ? item.delta->object.size : transferBytes(item.object);
}

std::uint64_t transferBytes(const std::vector<FetchItem>& items) {
  std::uint64_t total = 0;
  for (const FetchItem& item : items) total += transferBytes(item);
  return total;
}

}  // namespace ulvenor::boot
