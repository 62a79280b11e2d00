// Text from input nobody has vouched for yet, made fit for a message: a
// forged server must not be able to put lines of its own into a dialog or log.
#pragma once

#include <string>
#include <string_view>

namespace ulvenor::boot {

inline constexpr std::size_t kMaxExcerptLength = 64;

// `text` cut to its first 64 bytes, each byte outside printable ASCII
// (0x20 to 0x7E) replaced by "?".
std::string printableExcerpt(std::string_view text);

}  // namespace ulvenor::boot
