// The header of an "x86-64" delta (codec/x86_delta_layout.h): what it
// carries of the new file, and where its inner "bsdiff" delta starts.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "codec/bsdiff_layout.h"
#include "codec/pe_image.h"

namespace ulvenor::boot {

struct X86DeltaHeader {
  PeImage newLayout;  // image base, size of image and sections only
  std::span<const unsigned char> bsdiff;
  BsdiffRecordForm records = BsdiffRecordForm::kCompact;  // the form of bsdiff's control records
};

// The header bytes describing `newImage`, made with the current reference
// rules, of the version whose inner delta has `records`.
std::string writeX86DeltaHeader(const PeImage& newImage, BsdiffRecordForm records);

// The header of `delta` for a new file of `newSize` bytes. Throws Error
// "delta is damaged: ..." when it is cut short, has another magic, is of a
// version this reader does not know (one made with other reference rules),
// or describes sections that are not sound for a file of that size.
X86DeltaHeader readX86DeltaHeader(std::span<const unsigned char> delta, std::uint64_t newSize);

}  // namespace ulvenor::boot
