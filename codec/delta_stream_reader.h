// One of the five Zstandard streams of a "bsdiff" delta, read in order
// through a small buffer.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "codec/bsdiff_layout.h"
#include "codec/zstd_context.h"

namespace ulvenor::boot {

class DeltaStreamReader {
 public:
  // The stream's name appears in error messages. Frames with a window above
  // 2^kBsdiffStreamWindowLog bytes are refused. A non-empty `prefix` is
  // referenced (not copied) as each frame's raw-content prefix, so it must
  // outlive the reader.
  DeltaStreamReader(std::span<const unsigned char> compressed, BsdiffStream stream,
                    std::span<const unsigned char> prefix = {});

  // Fills `into` with the next bytes of the stream. Throws Error "delta is
  // damaged: ..." when the stream ends first or does not decode.
  void read(std::span<unsigned char> into);
  // The next varint of the stream. Throws Error "delta is damaged: ..." when
  // it is longer than kBsdiffVarintBytesMax bytes, is 2^63 or more, or the
  // stream ends inside it.
  std::uint64_t readVarint();
  // Whether every byte of the stream has been read and its input is used up
  // at the end of a frame. Throws Error "delta is damaged: ..." when the
  // stream does not decode.
  bool atEnd();

 private:
  // Decodes more into the buffer; false at the end of the stream.
  bool refill();
  unsigned char readByte();
  [[noreturn]] void failDamaged(const std::string& reason) const;

  static constexpr std::size_t kBufferSize = 64u << 10;
  ZstdContext context_;
  ZSTD_inBuffer input_;
  std::span<const unsigned char> prefix_;
  std::string_view name_;
  std::size_t frameHint_ = 0;  // 0 between frames
  std::size_t bufferStart_ = 0;
  std::size_t bufferEnd_ = 0;
  std::array<unsigned char, kBufferSize> buffer_;
};

}  // namespace ulvenor::boot
