// Packs of a release's small objects: the form of each small chunk that an
// install fetches, back to back in objects of their own, so that installing
// thousands of small files takes a handful of requests. Pack boundaries
// follow the objects' digests, so a release that changes a few files
// changes the packs that held them and leaves the others as they were.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "tools/publish/file_chunking.h"
#include "tools/publish/object_store.h"

namespace ulvenor::boot::publish {

// A pack closes at the first object whose digest starts with "0" once it
// holds kPackMinimum bytes, and in any case before it would pass kPackMaximum.
inline constexpr std::uint64_t kPackMinimum = 3 << 20;
inline constexpr std::uint64_t kPackMaximum = 8 << 20;

struct PackListing {
  std::string sha256;
  std::uint64_t size = 0;
  std::vector<std::string> objects;  // digests of the install forms, in order
};

// Writes into `store` the packs of the small chunks of `fileLists`, in list
// and chunk order, each install form once, reading the objects from the
// store. Returns them in order. Throws Error when an object cannot be read
// or is not the one its name says.
std::vector<PackListing> writePacks(const std::vector<const std::vector<StoredFile>*>& fileLists,
                                    ObjectStore& store);

// The manifest's "packs" member.
Json packsJson(const std::vector<PackListing>& packs);

}  // namespace ulvenor::boot::publish
