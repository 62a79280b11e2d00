#include "tools/publish/object_store.h"

#include "platform/files.h"

namespace ulvenor::boot::publish {
namespace fs = std::filesystem;

ObjectStore::ObjectStore(const fs::path& treeRoot) : directory_(treeRoot / "objects") {}

bool ObjectStore::put(const std::string& digest, std::string_view bytes) {
  std::error_code error;
  auto existing = fs::file_size(pathOf(digest), error);
  // A same-sized object under this name is the same bytes; a damaged one of
  // another size is replaced.
  if (!error && existing == bytes.size()) return false;
  replace(digest, bytes);
  return true;
}

void ObjectStore::replace(const std::string& digest, std::string_view bytes) {
  writeFileAtomic(pathOf(digest), bytes);
  std::lock_guard lock(mutex_);
  ++objectsWritten_;
  bytesWritten_ += bytes.size();
}

std::uint64_t ObjectStore::objectsWritten() const {
  std::lock_guard lock(mutex_);
  return objectsWritten_;
}

std::uint64_t ObjectStore::bytesWritten() const {
  std::lock_guard lock(mutex_);
  return bytesWritten_;
}

}  // namespace ulvenor::boot::publish
