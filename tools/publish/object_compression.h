// Compressed forms of a release's objects, made on a work pool while the
// files are still being read and cut.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "release/file_entry.h"
#include "tools/publish/object_store.h"
#include "base/work_pool.h"

namespace ulvenor::boot::publish {

class ObjectCompressor {
 public:
  // `onDone` is told how many plain bytes each finished object had; it is
  // called from the pool's threads, one call at a time.
  ObjectCompressor(ObjectStore& store, WorkPool& pool, int level, std::function<void(std::uint64_t)> onDone = {});

  // An encoding an earlier release published for the object `digest`; used
  // instead of compressing again while its object in the store is intact.
  void knowEncoding(const std::string& digest, const EncodedObject& zstd);

  // On the pool, with a copy of `bytes` (the object `digest`): reuses its
  // known encoding when that object has its digest and decodes to `bytes`;
  // otherwise compresses and stores the result as its own object (replacing
  // a damaged one of that name) when it is smaller. Each digest once.
  void submit(const std::string& digest, std::string_view bytes);

  // The stored compressed object of `digest`; none when compression did not
  // pay. Valid once the pool has been waited for.
  std::optional<EncodedObject> encodingOf(const std::string& digest) const;

 private:
  // Stores the compressed form when smaller; `damaged`, a known encoding that
  // failed its check, is overwritten when the result has its name.
  void compress(const std::string& digest, const std::string& bytes, const std::optional<EncodedObject>& damaged);
  bool isIntact(const EncodedObject& zstd, const std::string& digest, const std::string& bytes) const;
  void record(const std::string& digest, std::optional<EncodedObject> zstd, std::uint64_t plainBytes);

  ObjectStore& store_;
  WorkPool& pool_;
  int level_;
  std::function<void(std::uint64_t)> onDone_;
  mutable std::mutex mutex_;
  std::set<std::string> submitted_;
  std::map<std::string, EncodedObject> known_;
  std::map<std::string, EncodedObject> encodings_;
};

}  // namespace ulvenor::boot::publish
