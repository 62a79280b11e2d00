// How the decoder targets split one fuzz input: a declared output size and a
// reference taken from its first bytes, then the encoded data.
//
//   u32 little-endian: output size (taken modulo kMaxOutput + 1)
//   u16 little-endian: reference length (at most what is left)
//   reference bytes, then the encoded bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ulvenor::boot::fuzz {

inline constexpr std::uint32_t kMaxOutput = 1u << 20;

struct DecoderInput {
  std::size_t outputSize = 0;
  std::span<const unsigned char> reference;
  std::span<const unsigned char> encoded;
};

// False when the input is too short to hold the sizes.
inline bool splitDecoderInput(const std::uint8_t* data, std::size_t size, DecoderInput& input) {
  if (size < 6) return false;
  std::uint32_t declared = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
  std::size_t referenceLength = data[4] | (data[5] << 8);
  std::span<const unsigned char> rest(data + 6, size - 6);
  if (referenceLength > rest.size()) referenceLength = rest.size();
  input.outputSize = declared % (kMaxOutput + 1);
  input.reference = rest.first(referenceLength);
  input.encoded = rest.subspan(referenceLength);
  return true;
}

}  // namespace ulvenor::boot::fuzz
