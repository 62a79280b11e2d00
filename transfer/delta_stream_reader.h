// One of the three Zstandard streams of a "bsdiff" delta, read in order
// through a small buffer.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "transfer/zstd_context.h"

namespace ulvenor::boot {

class DeltaStreamReader {
 public:
  // `name` ("control", "difference", "extra") appears in error messages.
  // Frames with a window above 8 MiB are refused, so three readers hold at
  // most three such windows.
  DeltaStreamReader(std::span<const unsigned char> compressed, std::string name);

  // Fills `into` with the next bytes of the stream. Throws Error "delta is
  // damaged: ..." when the stream ends first or does not decode.
  void read(std::span<unsigned char> into);
  // Whether every byte of the stream has been read and its input is used up
  // at the end of a frame. Throws Error "delta is damaged: ..." when the
  // stream does not decode.
  bool atEnd();

 private:
  // Decodes more into the buffer; false at the end of the stream.
  bool refill();
  [[noreturn]] void failDamaged(const std::string& reason) const;

  static constexpr std::size_t kBufferSize = 64u << 10;
  ZstdContext context_;
  ZSTD_inBuffer input_;
  std::string name_;
  std::size_t frameHint_ = 0;  // 0 between frames
  std::size_t bufferStart_ = 0;
  std::size_t bufferEnd_ = 0;
  std::array<unsigned char, kBufferSize> buffer_;
};

}  // namespace ulvenor::boot
