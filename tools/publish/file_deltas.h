// Deltas from the files of earlier releases to the files of a new one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "release/file_entry.h"
#include "tools/publish/file_chunking.h"
#include "tools/publish/object_store.h"

namespace ulvenor::boot::publish {

// One file of the new release and the older files it may be made from,
// distinct, newest release first.
struct DeltaJob {
  StoredFile* target = nullptr;
  std::vector<FileEntry> sources;
};

// The jobs for `files`: each file whose path `earlier` (file lists of earlier
// releases, newest first) lists with other content, from those; and each
// file at a path that no earlier release lists, with content none holds,
// from the earlier file it was most likely renamed or moved from
// (RenameSources) among those whose paths `files` no longer lists. Neither
// file may be empty or exceed `maxSize`.
std::vector<DeltaJob> deltaJobs(std::vector<StoredFile>& files, const std::vector<const std::vector<FileEntry>*>& earlier,
                                std::uint64_t maxSize);

// The bytes of a file stored in `store` as `chunks`, checked against `size`
// and `sha256`. Throws Error when an object is missing or the bytes differ.
std::string readStoredFile(const ObjectStore& store, const std::vector<Chunk>& chunks, std::uint64_t size,
                           const std::string& sha256);
std::vector<Chunk> plainChunks(const StoredFile& file);

// The most memory one delta from an old file of `oldSize` bytes to a new one
// of `newSize` holds at `level`: both files, the "bsdiff" method's suffix
// array and records, each method's output, decoding check and compression
// context; with `programs`, the "x86-64" method after the "bsdiff" one (its
// masked copies of both files, the old file's references and the address
// map); with the "zstd-patch" method running beside the others (`parallel`)
// or after them (`sequential`).
struct DeltaMemory {
  std::uint64_t parallel = 0;
  std::uint64_t sequential = 0;
};
DeltaMemory deltaMemory(std::uint64_t oldSize, std::uint64_t newSize, int level, bool programs);

// The largest file size for which a delta between two files of that size
// fits within `budget` bytes at `level` without the "x86-64" method; 0 when
// none does.
std::uint64_t largestDeltaWithin(std::uint64_t budget, int level);

// Which methods makeDeltas tries from one source and what they hold: the
// "x86-64" method too when both files start like x86-64 programs and it fits
// within the budget; `fits` false when not even the other two do.
struct SourcePlan {
  bool programs = false;
  bool fits = false;
  DeltaMemory memory;
};
// Reads the first bytes of both files from `store`; a file whose objects
// cannot be read counts as no program (making the delta reports it).
SourcePlan planSource(const ObjectStore& store, const StoredFile& target, const FileEntry& source,
                      std::uint64_t budget, int level);

// The most memory makeDeltas holds for `job` within `budget`: for each source
// its plan's parallel figure when that fits, else the sequential one, and
// nothing for a source whose delta does not fit at all. At most `budget`.
std::uint64_t deltaJobMemory(const DeltaJob& job, const ObjectStore& store, std::uint64_t budget, int level);

// Makes a "zstd-patch", a "bsdiff" and, for programs, an "x86-64" delta
// from each source of `job` (as planSource plans), keeps the smallest of
// those that the bootstrapper's decoders turn back into the target and that
// are smaller than its compressed total, stores it and lists it in
// job.target->deltas, smallest first. "zstd-patch" runs beside the others
// when that fits within `memoryBudget`, after them when only that does.
// A source is skipped with a line on standard error when its objects are
// missing or damaged, when its delta does not fit within the budget, or
// when memory runs out while making it. Throws Error for a failure to write.
void makeDeltas(const DeltaJob& job, ObjectStore& store, int level, std::uint64_t memoryBudget);

}  // namespace ulvenor::boot::publish
