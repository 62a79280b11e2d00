// Deltas from the files of earlier releases to the files of a new one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "release/file_entry.h"
#include "tools/publish/file_chunking.h"
#include "tools/publish/object_store.h"

namespace ulvenor::boot::publish {

// One file of the new release and the older files at its path, distinct,
// newest release first.
struct DeltaJob {
  StoredFile* target = nullptr;
  std::vector<FileEntry> sources;
};

// The jobs for `files`: each file whose path `earlier` (file lists of earlier
// releases, newest first) lists with other content, when neither size
// exceeds `maxSize` and neither file is empty.
std::vector<DeltaJob> deltaJobs(std::vector<StoredFile>& files, const std::vector<const std::vector<FileEntry>*>& earlier,
                                std::uint64_t maxSize);

// The bytes of a file stored in `store` as `chunks`, checked against `size`
// and `sha256`. Throws Error when an object is missing or the bytes differ.
std::string readStoredFile(const ObjectStore& store, const std::vector<Chunk>& chunks, std::uint64_t size,
                           const std::string& sha256);
std::vector<Chunk> plainChunks(const StoredFile& file);

// Makes a "zstd-patch" and a "bsdiff" delta from each source of `job`,
// keeps those that the bootstrapper's decoders turn back into the target and
// that are smaller than its compressed total, stores them and lists them in
// job.target->deltas, smallest first. A source whose objects are missing or
// damaged is skipped with a note on standard error. Throws Error for a failure
// to write.
void makeDeltas(const DeltaJob& job, ObjectStore& store, int level);

}  // namespace ulvenor::boot::publish
