// Streaming SHA-256 over a chosen block compression. Sha256 (digest.h) uses the
// processor's fastest one; tests force each in turn.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/sha256_compress.h"

namespace ulvenor::boot {

inline constexpr std::size_t kSha256DigestSize = 32;

class Sha256Stream {
 public:
  explicit Sha256Stream(Sha256Compress compress);
  // Wipes the state and any buffered message bytes.
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(const unsigned char* bytes, std::size_t count);
  // Pads the message and writes its digest; call once, after the last update.
  void finish(unsigned char digest[kSha256DigestSize]);

 private:
  Sha256Compress compress_;
  std::uint32_t state_[8];
  unsigned char pending_[kSha256BlockSize];  // the start of an incomplete block
  std::size_t pendingCount_ = 0;
  std::uint64_t messageBytes_ = 0;
};

}  // namespace ulvenor::boot
