// Reads a signed envelope before anything in it has been verified, at a cost
// bounded by the members kept rather than by what the text holds.
#pragma once

#include <string_view>

#include "base/json_read.h"

namespace ulvenor::boot {

inline constexpr std::size_t kMaxEnvelopeMembers = 16;

// The envelope's top-level members as a flat JSON object: a string member
// keeps its text, a member of any other type reads as null and whatever it
// nests is skipped without being kept. Throws Error with `label` followed by
// " is malformed: " and the reason (the parser's message with any text it
// quotes from the input cut to a printable excerpt, a member given twice, or
// more than 16 members), or by " is not a JSON object".
Json readEnvelopeMembers(std::string_view text, std::string_view label);

}  // namespace ulvenor::boot
