// Splits an input file into chunks and stores each chunk as an object.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "release/file_entry.h"
#include "tools/publish/chunker.h"
#include "tools/publish/input_tree.h"
#include "tools/publish/object_store.h"

namespace ulvenor::boot::publish {

class ObjectCompressor;

struct StoredChunk {
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<EncodedObject> zstd;  // its compressed object, when smaller
};

struct StoredFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  bool executable = false;
  std::vector<StoredChunk> chunks;  // empty for an empty file
  std::vector<FileDelta> deltas;    // smallest first
};

// What the bootstrapper fetches for the file without a delta: each chunk's
// compressed object, or the chunk where it has none.
std::uint64_t compressedTotal(const StoredFile& file);

// Called with the number of bytes read since the last call.
using BytesRead = std::function<void(std::uint64_t)>;

// Reads the file once: hashes it whole, cuts it (unless it fits in one
// maximum-sized chunk) and puts every chunk into the store, and to
// `compressor` when given. Throws Error when the file cannot be read, or when
// it is no longer the object the scan found (replaced, or swapped for a link)
// or changed size meanwhile.
StoredFile storeFile(const InputFile& file, const Chunker& chunker, ObjectStore& store,
                     const BytesRead& onRead = {}, ObjectCompressor* compressor = nullptr);

// Fills in the compressed objects `compressor` made for the files' chunks.
void attachEncodings(std::vector<StoredFile>& files, const ObjectCompressor& compressor);

}  // namespace ulvenor::boot::publish
