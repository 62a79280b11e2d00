// The code points whose Unicode simple case folding is another code point,
// in ascending order of `from`.
#pragma once

#include <cstddef>

namespace ulvenor::boot {

struct CaseFoldPair {
  char32_t from;
  char32_t to;
};

extern const CaseFoldPair kCaseFoldPairs[];
extern const std::size_t kCaseFoldPairCount;

}  // namespace ulvenor::boot
