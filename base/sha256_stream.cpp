#include "base/sha256_stream.h"

#include <cstring>

namespace ulvenor::boot {
namespace {

// The first 32 bits of the fractional parts of the square roots of the first 8 primes.
constexpr std::uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Volatile stores, so the compiler cannot drop them as dead before the memory is freed.
void wipe(void* bytes, std::size_t count) {
  volatile unsigned char* cursor = static_cast<volatile unsigned char*>(bytes);
  while (count-- != 0) *cursor++ = 0;
}

void writeBigEndian(unsigned char* out, std::uint64_t value, int byteCount) {
  for (int i = byteCount - 1; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(value);
    value >>= 8;
  }
}

}  // namespace

Sha256Stream::Sha256Stream(Sha256Compress compress) : compress_(compress) {
  std::memcpy(state_, kInitialState, sizeof state_);
}

Sha256Stream::~Sha256Stream() {
  wipe(state_, sizeof state_);
  wipe(pending_, sizeof pending_);
  wipe(&pendingCount_, sizeof pendingCount_);
  wipe(&messageBytes_, sizeof messageBytes_);
}

void Sha256Stream::update(const unsigned char* bytes, std::size_t count) {
  if (count == 0) return;  // an empty view may carry a null pointer
  messageBytes_ += count;
  if (pendingCount_ != 0) {
    const std::size_t taken = count < kSha256BlockSize - pendingCount_ ? count : kSha256BlockSize - pendingCount_;
    std::memcpy(pending_ + pendingCount_, bytes, taken);
    pendingCount_ += taken;
    bytes += taken;
    count -= taken;
    if (pendingCount_ < kSha256BlockSize) return;
    compress_(state_, pending_, 1);
    pendingCount_ = 0;
  }
  // Whole blocks straight from the caller's buffer, in one call.
  const std::size_t wholeBlocks = count / kSha256BlockSize;
  if (wholeBlocks != 0) compress_(state_, bytes, wholeBlocks);
  bytes += wholeBlocks * kSha256BlockSize;
  count -= wholeBlocks * kSha256BlockSize;
  if (count != 0) std::memcpy(pending_, bytes, count);
  pendingCount_ = count;
}

void Sha256Stream::finish(unsigned char digest[kSha256DigestSize]) {
  // A 1 bit, zeros up to 8 bytes short of a block end, then the length in bits.
  constexpr std::size_t kLengthSize = 8;
  const std::uint64_t messageBits = messageBytes_ * 8;
  pending_[pendingCount_++] = 0x80;
  if (pendingCount_ > kSha256BlockSize - kLengthSize) {
    std::memset(pending_ + pendingCount_, 0, kSha256BlockSize - pendingCount_);
    compress_(state_, pending_, 1);
    pendingCount_ = 0;
  }
  std::memset(pending_ + pendingCount_, 0, kSha256BlockSize - kLengthSize - pendingCount_);
  writeBigEndian(pending_ + kSha256BlockSize - kLengthSize, messageBits, kLengthSize);
  compress_(state_, pending_, 1);
  pendingCount_ = 0;
  for (int i = 0; i < 8; ++i) writeBigEndian(digest + 4 * i, state_[i], 4);
}

}  // namespace ulvenor::boot
