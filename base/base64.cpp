/*
 * Converts between base64 text and raw bytes through Mbed TLS. Both directions call the library
 * twice: once without a buffer to learn the size, then again to fill a string of that size, which
 * is finally cut to the length really written.
 */
#include "base/base64.h"

#include <mbedtls/base64.h>

#include "base/error.h"

namespace ulvenor::boot {

namespace {

// Some decoder versions accept unpadded input; the format requires padding, so
// the symbol count (line breaks and spaces aside) must be a multiple of four.
bool paddedToWholeQuanta(std::string_view text) {
  std::size_t symbols = 0;
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != ' ') ++symbols;
  }
  return symbols % 4 == 0;
}

}  // namespace

std::string decodeBase64(std::string_view text, std::string_view label) {
  if (!paddedToWholeQuanta(text)) throw Error(std::string(label) + " has invalid base64");
  const auto* source = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t needed = 0;
  // The result is ignored on purpose, since a call without a buffer reports an error even for good
  // input. Bad characters are caught by the second call.
  mbedtls_base64_decode(nullptr, 0, &needed, source, text.size());
  std::string bytes(needed, '\0');
  std::size_t written = 0;
  if (mbedtls_base64_decode(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), &written, source,
                            text.size()) != 0) {
    throw Error(std::string(label) + " has invalid base64");
  }
  bytes.resize(written);
  return bytes;
}

std::string encodeBase64(std::string_view bytes) {
  const auto* source = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t needed = 0;
  mbedtls_base64_encode(nullptr, 0, &needed, source, bytes.size());
  std::string text(needed, '\0');
  std::size_t written = 0;
  if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(text.data()), text.size(), &written, source,
                            bytes.size()) != 0) {
    throw Error("cannot encode base64");
  }
  // The size asked for includes a terminating null that is not counted as written: 3 bytes need 5
  // and write 4.
  text.resize(written);
  return text;
}

}  // namespace ulvenor::boot
