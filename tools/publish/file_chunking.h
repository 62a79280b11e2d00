// Splits an input file into chunks and stores each chunk as an object.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/publish/chunker.h"
#include "tools/publish/input_tree.h"
#include "tools/publish/object_store.h"

namespace ulvenor::boot::publish {

struct StoredChunk {
  std::string sha256;
  std::uint64_t size = 0;
};

struct StoredFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  bool executable = false;
  std::vector<StoredChunk> chunks;  // empty for an empty file
};

// Called with the number of bytes read since the last call.
using BytesRead = std::function<void(std::uint64_t)>;

// Reads the file once: hashes it whole, cuts it (unless it fits in one
// maximum-sized chunk) and puts every chunk into the store. Throws Error when the file cannot be read or changed size meanwhile.
StoredFile storeFile(const InputFile& file, const Chunker& chunker, ObjectStore& store,
                     const BytesRead& onRead = {});

}  // namespace ulvenor::boot::publish
