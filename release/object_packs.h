// Packs: the small objects of a release stored back to back in objects of
// their own, so that an install takes a handful of requests instead of one
// per object. Every packed object stays published on its own, and a reader
// checks each one against its own digest when it takes it from a pack.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "release/file_entry.h"

namespace ulvenor::boot {

// The largest chunk whose stored form a pack may hold: a reader keeps one
// packed object and the chunk it decodes to in memory at a time.
inline constexpr std::uint64_t kMaxPackedChunk = 256 * 1024;

// The stored form of `chunk` an install fetches: its "zstd" object when it
// has one, otherwise the chunk's own digest.
const std::string& installFormSha256(const Chunk& chunk);
// The size of that form.
inline std::uint64_t installFormSize(const Chunk& chunk) { return chunk.zstd ? chunk.zstd->size : chunk.size; }

// One object in a pack: the form of `chunk` that an install fetches (its
// compressed object when it has one, otherwise the chunk), at `offset`.
struct PackedObject {
  Chunk chunk;
  std::uint64_t offset = 0;

  const std::string& storedSha256() const { return installFormSha256(chunk); }
  std::uint64_t storedSize() const { return installFormSize(chunk); }
};

struct Pack {
  EncodedObject object;               // the pack itself, an object like the others
  std::vector<PackedObject> objects;  // back to back from offset 0 to object.size
};

// The "packs" member of a manifest document whose file lists are
// `fileLists`; empty when there is none. Each pack ("sha256", "size",
// "objects") lists the digests of install forms of chunks that the lists
// name, both the form and the chunk of at most kMaxPackedChunk bytes, whose sizes add up to the
// pack's size. Throws Error starting with "release manifest pack" otherwise.
std::vector<Pack> parsePacks(const Json& document, const std::vector<const std::vector<FileEntry>*>& fileLists);

}  // namespace ulvenor::boot
