// The "objects" folder of a release tree: each object is stored once under the
// SHA-256 of its bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ulvenor::boot::publish {

class ObjectStore {
 public:
  explicit ObjectStore(const std::filesystem::path& treeRoot);

  // Stores `bytes` as objects/<digest> unless an object of that name and size
  // is already there. True when it was written now.
  bool put(const std::string& digest, std::string_view bytes);

  std::filesystem::path pathOf(const std::string& digest) const { return directory_ / digest; }
  std::uint64_t objectsWritten() const { return objectsWritten_; }
  std::uint64_t bytesWritten() const { return bytesWritten_; }

 private:
  std::filesystem::path directory_;
  std::uint64_t objectsWritten_ = 0;
  std::uint64_t bytesWritten_ = 0;
};

}  // namespace ulvenor::boot::publish
