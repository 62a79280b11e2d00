/*
 * Turns plain objects into stored Zstandard objects on a pool and remembers which encoding belongs
 * to which plain digest. Encodings from earlier releases are registered first, then objects are
 * submitted, and results are read once the pool has finished. A pool job either confirms a
 * registered encoding or compresses afresh, and both ways end in `record`. One mutex guards the
 * three tables and also serialises the progress callback.
 */
#include "tools/publish/object_compression.h"

#include <memory>

#include "base/error.h"
#include "platform/files.h"
#include "release/digest.h"
#include "tools/publish/decode_check.h"
#include "tools/publish/zstd_compression.h"

namespace ulvenor::boot::publish {

ObjectCompressor::ObjectCompressor(ObjectStore& store, WorkPool& pool, int level,
                                   std::function<void(std::uint64_t)> onDone)
    : store_(store), pool_(pool), level_(level), onDone_(std::move(onDone)) {}

void ObjectCompressor::knowEncoding(const std::string& digest, const EncodedObject& zstd) {
  std::lock_guard lock(mutex_);
  known_.emplace(digest, zstd);
}

void ObjectCompressor::submit(const std::string& digest, std::string_view bytes) {
  std::optional<EncodedObject> known;
  {
    std::lock_guard lock(mutex_);
    // A repeated digest starts no job, but its bytes are reported as done at once, so a total that
    // counts duplicates is still reached.
    if (!submitted_.insert(digest).second) {
      if (onDone_) onDone_(bytes.size());
      return;
    }
    if (auto found = known_.find(digest); found != known_.end()) known = found->second;
  }
  // The job may run after the caller's buffer is gone, so it owns a copy; the shared pointer keeps
  // copies of the lambda cheap.
  auto copy = std::make_shared<std::string>(bytes);
  pool_.submit([this, digest, copy, known] {
    if (known && isIntact(*known, digest, *copy)) return record(digest, known, copy->size());
    compress(digest, *copy, known);
  });
}

// An object of the right size can still hold other bytes: one damaged in
// place, or cut short and padded by a copy.
bool ObjectCompressor::isIntact(const EncodedObject& zstd, const std::string& digest, const std::string& bytes) const {
  std::string encoded;
  try {
    encoded = readFile(store_.pathOf(zstd.sha256), zstd.size);
  } catch (const Error&) {
    return false;
  }
  // The last test ties the encoding to this plain object: a file may match its own name and still
  // decode to something else.
  return encoded.size() == zstd.size && sha256Hex(encoded) == zstd.sha256 &&
         zstdDecodesTo(asBytes(encoded), {}, bytes.size(), digest);
}

void ObjectCompressor::compress(const std::string& digest, const std::string& bytes,
                                const std::optional<EncodedObject>& damaged) {
  std::string compressed = zstdCompress(asBytes(bytes), {}, level_);
  std::optional<EncodedObject> zstd;
  if (compressed.size() < bytes.size()) {
    zstd = EncodedObject{sha256Hex(compressed), compressed.size()};
    // `put` skips a file of the same name and size, which a damaged object can be, so this case
    // must overwrite.
    if (damaged && damaged->sha256 == zstd->sha256) {
      store_.replace(zstd->sha256, compressed);
    } else {
      store_.put(zstd->sha256, compressed);
    }
  }
  record(digest, zstd, bytes.size());
}

void ObjectCompressor::record(const std::string& digest, std::optional<EncodedObject> zstd,
                              std::uint64_t plainBytes) {
  std::lock_guard lock(mutex_);
  // Without an encoding no entry is made, and `encodingOf` then answers none; progress is reported
  // either way.
  if (zstd) encodings_[digest] = *zstd;
  if (onDone_) onDone_(plainBytes);
}

std::optional<EncodedObject> ObjectCompressor::encodingOf(const std::string& digest) const {
  std::lock_guard lock(mutex_);
  auto found = encodings_.find(digest);
  if (found == encodings_.end()) return std::nullopt;
  return found->second;
}

}  // namespace ulvenor::boot::publish
