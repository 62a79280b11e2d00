#include "codec/delta_stream_reader.h"

#include <algorithm>
#include <cstring>

#include "base/error.h"

namespace ulvenor::boot {
DeltaStreamReader::DeltaStreamReader(std::span<const unsigned char> compressed, BsdiffStream stream,
                                     std::span<const unsigned char> prefix)
    : context_(makeZstdContext(kBsdiffStreamWindowLog, false)),
      input_{compressed.data(), compressed.size(), 0},
      prefix_(prefix),
      name_(kBsdiffStreamNames[static_cast<std::size_t>(stream)]) {}

void DeltaStreamReader::failDamaged(const std::string& reason) const {
  throw Error("delta is damaged: the " + std::string(name_) + " stream " + reason);
}

void DeltaStreamReader::read(std::span<unsigned char> into) {
  while (!into.empty()) {
    if (bufferStart_ == bufferEnd_ && !refill()) failDamaged("ends early");
    std::size_t count = std::min(into.size(), bufferEnd_ - bufferStart_);
    std::memcpy(into.data(), buffer_.data() + bufferStart_, count);
    bufferStart_ += count;
    into = into.subspan(count);
  }
}

unsigned char DeltaStreamReader::readByte() {
  if (bufferStart_ == bufferEnd_ && !refill()) failDamaged("ends early");
  return buffer_[bufferStart_++];
}

std::uint64_t DeltaStreamReader::readVarint() {
  std::uint64_t value = 0;
  for (int i = 0; i < kBsdiffVarintBytesMax; ++i) {
    const unsigned char byte = readByte();
    const std::uint64_t bits = byte & 0x7f;
    // The tenth byte holds bit 63 and up: any of them set is 2^63 or more.
    if (i == kBsdiffVarintBytesMax - 1 && bits != 0) failDamaged("has a varint of 2^63 or more");
    value |= bits << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  failDamaged("has a varint longer than " + std::to_string(kBsdiffVarintBytesMax) + " bytes");
}

bool DeltaStreamReader::atEnd() { return bufferStart_ == bufferEnd_ && !refill(); }

// Called with no input left while a frame is open, the decoder still
// flushes what it holds; only when that gives nothing is the frame cut short.
bool DeltaStreamReader::refill() {
  bufferStart_ = bufferEnd_ = 0;
  for (;;) {
    if (input_.pos == input_.size && frameHint_ == 0) return false;
    // The library forgets a prefix at the end of each frame.
    if (frameHint_ == 0 && !prefix_.empty()) {
      const std::size_t referenced = ZSTD_DCtx_refPrefix(context_.get(), prefix_.data(), prefix_.size());
      if (ZSTD_isError(referenced)) failDamaged("cannot take its prefix: " + zstdErrorText(referenced));
    }
    ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
    std::size_t consumedBefore = input_.pos;
    std::size_t result = ZSTD_decompressStream(context_.get(), &output, &input_);
    if (ZSTD_isError(result)) failDamaged("does not decode: " + zstdErrorText(result));
    frameHint_ = result;
    if (output.pos > 0) {
      bufferEnd_ = output.pos;
      return true;
    }
    if (input_.pos == consumedBefore) {
      failDamaged(input_.pos == input_.size ? "ends inside a frame" : "does not decode: no progress");
    }
  }
}

}  // namespace ulvenor::boot
