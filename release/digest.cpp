#include "release/digest.h"

#include "base/error.h"
#include "base/io_buffer.h"
#include "base/sha256_stream.h"
#include "platform/files.h"
#include "platform/text.h"

namespace ulvenor::boot {

struct Sha256::Context {
  Sha256Stream stream{selectSha256Compress()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}

// The stream wipes its state and buffered bytes when destroyed.
Sha256::~Sha256() = default;

void Sha256::update(const void* bytes, std::size_t count) {
  context_->stream.update(static_cast<const unsigned char*>(bytes), count);
}

std::string Sha256::hexDigest() {
  unsigned char digest[kSha256DigestSize];
  context_->stream.finish(digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(64, '0');
  for (std::size_t i = 0; i < kSha256DigestSize; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 15];
  }
  return text;
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.hexDigest();
}

namespace {

// The digest of `length` bytes read from the stream's position on (all of
// them with kWholeFile); throws Error "short read from <path>".
std::string sha256Read(std::FILE* file, std::uint64_t length, const std::filesystem::path& path) {
  IoBuffer buffer;
  Sha256 hash;
  for (std::uint64_t wanted = length; wanted != 0;) {
    const std::size_t request = wanted < buffer.size() ? static_cast<std::size_t>(wanted) : buffer.size();
    const std::size_t got = std::fread(buffer.data(), 1, request, file);
    hash.update(buffer.data(), got);
    if (length != kWholeFile) wanted -= got;
    if (got < request) {
      if (!std::ferror(file) && length == kWholeFile) break;
      throw Error("short read from " + pathToUtf8(path));
    }
  }
  return hash.hexDigest();
}

}  // namespace

std::string sha256File(const std::filesystem::path& path, std::uint64_t length) {
  auto file = openFile(path, "rb");
  if (!file) throw Error("cannot read " + pathToUtf8(path));
  return sha256Read(file.get(), length, path);
}

bool copyHashed(std::FILE* source, std::FILE* destination, std::uint64_t size, Sha256& hash) {
  IoBuffer buffer;
  while (size > 0) {
    const std::size_t request = size < buffer.size() ? static_cast<std::size_t>(size) : buffer.size();
    if (std::fread(buffer.data(), 1, request, source) != request) return false;
    hash.update(buffer.data(), request);
    if (std::fwrite(buffer.data(), 1, request, destination) != request) return false;
    size -= request;
  }
  return true;
}

bool copyFileWithDigest(const std::filesystem::path& source, const std::filesystem::path& destination,
                        std::uint64_t size, std::string_view sha256, CopyFlush flush) noexcept {
  try {
    // Read, hashed and written in one pass: a system copy would leave the
    // copy to be read back for its digest.
    FilePtr from = openFile(source, "rb");
    if (!from || regularFileSize(from.get()) != size) return false;
    FilePtr to = openFile(destination, "wb");
    if (!to) return false;
    Sha256 hash;
    bool good = copyHashed(from.get(), to.get(), size, hash) && std::fflush(to.get()) == 0 &&
                (flush == CopyFlush::None || flushToDisk(to.get()));
    if (std::fclose(to.release()) != 0) good = false;
    return good && hash.hexDigest() == sha256;
  } catch (...) {
    return false;
  }
}

bool fileHasDigest(const std::filesystem::path& path, std::uint64_t size, std::string_view sha256) noexcept {
  try {
    // One open answers all three questions (a regular file, its size, its
    // bytes): each lookup by path is a round trip of its own.
    auto file = openFile(path, "rb");
    if (!file || regularFileSize(file.get()) != size) return false;
    return sha256Read(file.get(), kWholeFile, path) == sha256;
  } catch (...) {
    return false;
  }
}

bool isDigestText(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace ulvenor::boot
