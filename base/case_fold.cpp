/*
 * Folds the case of UTF-8 text one code point at a time. Each step decodes a sequence from the
 * front of the remaining text, looks the code point up in the sorted folding table and encodes the
 * result. Bytes that do not decode bypass the table and are copied.
 */
#include "base/case_fold.h"

#include <algorithm>

#include "base/case_fold_table.h"

namespace ulvenor::boot {

namespace {

char32_t folded(char32_t codePoint) {
  const CaseFoldPair* end = kCaseFoldPairs + kCaseFoldPairCount;
  // The binary search relies on the table ascending by `from`; an entry out of order could be
  // missed. A code point without an entry folds to itself.
  const CaseFoldPair* found = std::lower_bound(
      kCaseFoldPairs, end, codePoint, [](const CaseFoldPair& pair, char32_t value) { return pair.from < value; });
  return found != end && found->from == codePoint ? found->to : codePoint;
}

// The length of the well-formed UTF-8 sequence at the start of `text` and its
// code point, or 0 when it does not start with one.
std::size_t decode(std::string_view text, char32_t& codePoint) {
  // Reads the first byte unconditionally, so `text` must not be empty.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    codePoint = codePoint << 6 | (byte(i) & 0x3F);
  }
  const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  // The minimum rejects overlong forms: E0 80 AF decodes to 0x2F, below 0x800, so it yields 0.
  if (codePoint < minimum || codePoint > 0x10FFFF || surrogate) return 0;
  return length;
}

void encode(char32_t codePoint, std::string& out) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | codePoint >> 6);
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | codePoint >> 12);
    out += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | codePoint >> 18);
    out += static_cast<char>(0x80 | (codePoint >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

}  // namespace

std::string foldCase(std::string_view utf8) {
  std::string result;
  // Only an estimate, as a folded code point may take more bytes than the original.
  result.reserve(utf8.size());
  while (!utf8.empty()) {
    char32_t codePoint = 0;
    const std::size_t length = decode(utf8, codePoint);
    if (length == 0) {
      // Skipping just one byte lets decoding resume at a valid sequence right behind the bad byte.
      result += utf8.front();
      utf8.remove_prefix(1);
      continue;
    }
    encode(folded(codePoint), result);
    utf8.remove_prefix(length);
  }
  return result;
}

}  // namespace ulvenor::boot
