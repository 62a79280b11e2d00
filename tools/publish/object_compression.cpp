#include "tools/publish/object_compression.h"

#include <filesystem>
#include <memory>

#include "release/digest.h"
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
  std::optional<EncodedObject> reused;
  {
    std::lock_guard lock(mutex_);
    if (!submitted_.insert(digest).second) {
      if (onDone_) onDone_(bytes.size());
      return;
    }
    if (auto known = known_.find(digest); known != known_.end()) {
      std::error_code error;
      if (std::filesystem::file_size(store_.pathOf(known->second.sha256), error) == known->second.size && !error) {
        reused = known->second;
      }
    }
  }
  if (reused) return record(digest, reused, bytes.size());
  auto copy = std::make_shared<std::string>(bytes);
  pool_.submit([this, digest, copy] {
    std::string compressed = zstdCompress(asBytes(*copy), {}, level_);
    std::optional<EncodedObject> zstd;
    if (compressed.size() < copy->size()) {
      zstd = EncodedObject{sha256Hex(compressed), compressed.size()};
      store_.put(zstd->sha256, compressed);
    }
    record(digest, zstd, copy->size());
  });
}

void ObjectCompressor::record(const std::string& digest, std::optional<EncodedObject> zstd,
                              std::uint64_t plainBytes) {
  std::lock_guard lock(mutex_);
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
