/*
 * Turns arbitrary bytes into a short run of plain ASCII for messages.
 */
#include "base/untrusted_text.h"

namespace ulvenor::boot {

std::string printableExcerpt(std::string_view text) {
  std::string excerpt(text.substr(0, kMaxExcerptLength));
  for (char& c : excerpt) {
    // Where char is signed, bytes from 0x80 up are negative and meet the first test.
    if (c < 0x20 || c > 0x7E) c = '?';
  }
  return excerpt;
}

}  // namespace ulvenor::boot
