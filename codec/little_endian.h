// Little-endian integers, as every delta layout and the PE format store them.
// Reads and writes copy the bytes (one load or store on the little-endian
// machines this runs on); the caller has checked that the bytes are there.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace ulvenor::boot {

namespace little_endian_detail {

template <typename Integer>
Integer load(const unsigned char* at) {
  Integer value;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, at, sizeof value);
  } else {
    value = 0;
    for (std::size_t i = sizeof value; i-- > 0;) value = static_cast<Integer>(value << 8 | at[i]);
  }
  return value;
}

template <typename Integer>
void store(unsigned char* at, Integer value) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &value, sizeof value);
  } else {
    for (std::size_t i = 0; i < sizeof value; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i) & 0xff);
  }
}

template <typename Integer>
void append(std::string& out, Integer value) {
  for (std::size_t i = 0; i < sizeof value; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
}

}  // namespace little_endian_detail

// The integer stored in the bytes starting at `at`.
inline std::uint16_t readU16(const unsigned char* at) { return little_endian_detail::load<std::uint16_t>(at); }
inline std::uint32_t readU32(const unsigned char* at) { return little_endian_detail::load<std::uint32_t>(at); }
inline std::uint64_t readU64(const unsigned char* at) { return little_endian_detail::load<std::uint64_t>(at); }

// The integer stored at offset `at` of `bytes`.
inline std::uint16_t readU16(std::span<const unsigned char> bytes, std::uint64_t at) { return readU16(&bytes[at]); }
inline std::uint32_t readU32(std::span<const unsigned char> bytes, std::uint64_t at) { return readU32(&bytes[at]); }
inline std::uint64_t readU64(std::span<const unsigned char> bytes, std::uint64_t at) { return readU64(&bytes[at]); }

// Stores `value` in the bytes starting at `at`, lowest first.
inline void writeU32(unsigned char* at, std::uint32_t value) { little_endian_detail::store(at, value); }
inline void writeU64(unsigned char* at, std::uint64_t value) { little_endian_detail::store(at, value); }

// Appends `value`'s bytes to `out`, lowest first.
inline void appendU32(std::string& out, std::uint32_t value) { little_endian_detail::append(out, value); }
inline void appendU64(std::string& out, std::uint64_t value) { little_endian_detail::append(out, value); }

}  // namespace ulvenor::boot
