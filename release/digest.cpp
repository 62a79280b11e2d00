#include "release/digest.h"

#include <cstring>
#include <new>

#include "base/error.h"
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

constexpr std::align_val_t kBufferAlignment{32};

struct AlignedDelete {
  void operator()(unsigned char* block) const { ::operator delete(block, kBufferAlignment); }
};

}  // namespace

std::string sha256File(const std::filesystem::path& path, std::uint64_t length) {
  constexpr std::size_t kBlock = 1 << 20;
  auto file = openFile(path, "rb");
  if (!file || std::fseek(file.get(), 0, SEEK_SET) != 0) throw Error("cannot read " + pathToUtf8(path));
  std::unique_ptr<unsigned char, AlignedDelete> buffer(
      static_cast<unsigned char*>(::operator new(kBlock, kBufferAlignment)));
  std::memset(buffer.get(), 0, kBlock);
  Sha256 hash;
  std::uint64_t wanted = length;
  while (wanted != 0) {
    std::size_t request = wanted < kBlock ? static_cast<std::size_t>(wanted) : kBlock;
    std::size_t got = std::fread(buffer.get(), 1, request, file.get());
    hash.update(buffer.get(), got);
    if (length != kWholeFile) wanted -= got;
    if (got < request) {
      if (!std::ferror(file.get()) && length == kWholeFile) break;
      throw Error("short read from " + pathToUtf8(path));
    }
  }
  return hash.hexDigest();
}

bool fileHasDigest(const std::filesystem::path& path, std::uint64_t size, std::string_view sha256) noexcept {
  try {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return false;
    const std::uintmax_t held = std::filesystem::file_size(path, error);
    return !error && held == size && sha256File(path, kWholeFile) == sha256;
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
