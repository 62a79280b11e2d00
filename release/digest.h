// SHA-256 digests as 64 lower-case hexadecimal characters.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace ulvenor::boot {

inline constexpr std::uint64_t kWholeFile = std::numeric_limits<std::uint64_t>::max();
inline constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// An incremental SHA-256 context; finished once by hexDigest.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* bytes, std::size_t count);
  std::string hexDigest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

std::string sha256Hex(std::string_view bytes);
// Digest of the first `length` bytes of a file, or of all of it with kWholeFile.
std::string sha256File(const std::filesystem::path& path, std::uint64_t length = kWholeFile);
// Whether the regular file at path holds `size` bytes whose digest is `sha256`;
// false too when it cannot be read. Never throws.
bool fileHasDigest(const std::filesystem::path& path, std::uint64_t size, std::string_view sha256) noexcept;
// Copies `size` bytes from source's position to destination's, hashing
// them as they are written; false when a read or a write falls short.
bool copyHashed(std::FILE* source, std::FILE* destination, std::uint64_t size, Sha256& hash);
// Whether a copy is forced to the disk before it closes.
enum class CopyFlush { None, ToDisk };
// Copies the regular file at source to destination (created or replaced) in
// one pass that hashes the bytes it writes. True when source held `size`
// bytes, all reached destination (the disk too, with ToDisk) and their
// digest is `sha256`; otherwise a partial destination may remain. Never throws.
bool copyFileWithDigest(const std::filesystem::path& source, const std::filesystem::path& destination,
                        std::uint64_t size, std::string_view sha256, CopyFlush flush = CopyFlush::None) noexcept;
// True for exactly 64 characters from "0123456789abcdef".
bool isDigestText(std::string_view text);

}  // namespace ulvenor::boot
