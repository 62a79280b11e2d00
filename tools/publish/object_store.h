// The "objects" folder of a release tree: each object is stored once under the
// SHA-256 of its bytes. Safe to use from several threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace ulvenor::boot::publish {

class ObjectStore {
 public:
  explicit ObjectStore(const std::filesystem::path& treeRoot);

  // Stores `bytes` as objects/<digest> unless an object of that name and size
  // is already there. True when it was written now.
  bool put(const std::string& digest, std::string_view bytes);
  // Stores `bytes` as objects/<digest> whatever is there: for an object found damaged.
  void replace(const std::string& digest, std::string_view bytes);

  std::filesystem::path pathOf(const std::string& digest) const { return directory_ / digest; }
  std::uint64_t objectsWritten() const;
  std::uint64_t bytesWritten() const;

 private:
  std::filesystem::path directory_;
  mutable std::mutex mutex_;
  std::uint64_t objectsWritten_ = 0;
  std::uint64_t bytesWritten_ = 0;
};

}  // namespace ulvenor::boot::publish
