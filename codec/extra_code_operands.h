// How the extra bytes of an "x86-64" delta (codec/x86_delta_layout.h, from
// version 3 on) store the operands of calls and RIP-relative instructions
// where they lie in the new program's executable sections: as the relative
// address each designates, not as the distance to it. New code calls and
// loads the same functions and data from many places; their addresses
// repeat where the distances do not, so the extra stream compresses better.
//
// The forms taken: call E8 rel32, and [REX] 03 2B 33 39 3B 85 89 8B 8D FF
// with a ModRM of mod 00, r/m 101 ([rip + disp32], the instruction's last
// part). They are found left to right by the bytes before their operand
// alone, and an operand's bytes are skipped once taken, so that the same
// walk over the stored bytes finds the same operands again. Any bytes turn
// into stored bytes and back unchanged, code or not. Jumps are left alone:
// most stay inside their function, where the distance repeats better.
#pragma once

#include <cstdint>
#include <span>

#include "codec/pe_image.h"

namespace ulvenor::boot {

// `bytes` holds the file bytes from `offset` on of a program laid out as
// `layout` (sections sound for its file). Turns each operand in the parts
// that lie in executable sections, each part on its own, into the relative
// address it designates (mod 2^32).
void storeOperandsAsTargets(const PeImage& layout, std::uint32_t offset, std::span<unsigned char> bytes);

// The inverse: turns each stored address back into the operand.
void restoreOperandsFromTargets(const PeImage& layout, std::uint32_t offset, std::span<unsigned char> bytes);

}  // namespace ulvenor::boot
