// The "x86-64" delta (codec/x86_delta_layout.h): the "bsdiff" method applied
// to an old program whose references were first rewritten to predict the new
// one, so that code that merely moved costs next to nothing.
#pragma once

#include <optional>
#include <string>

#include "tools/publish/zstd_compression.h"

namespace ulvenor::boot::publish {

// The delta object turning `oldBytes` into `newBytes`, its streams compressed
// at `level`; none when either file is not an x86-64 program (PE32+) or the
// delta would need more records than a reader accepts even with records of
// under 256 bytes folded into extra bytes. Matches are found with each
// reference's operand replaced by a key of the bytes it points at, so a call
// or a table entry whose target merely moved still matches; records that add
// under 16 bytes become extra bytes, whose call and RIP-relative operands in
// code are stored as their targets. Needs
// about 10 bytes of memory per old byte and 2 per new byte. Throws Error when
// the suffix array cannot be built or zstd fails.
std::optional<std::string> makeX86Delta(Bytes oldBytes, Bytes newBytes, int level);

}  // namespace ulvenor::boot::publish
