// The header of an "x86-64" delta (codec/x86_delta_layout.h): what it
// carries of the new file, and where its inner "bsdiff" delta starts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "codec/bsdiff_layout.h"
#include "codec/pe_image.h"

namespace ulvenor::boot {

struct X86DeltaHeader {
  PeImage newLayout;  // image base, size of image and sections only
  std::span<const unsigned char> bsdiff;
  BsdiffRecordForm records = BsdiffRecordForm::kCompact;  // the form of bsdiff's control records
  std::uint32_t rules = 0;  // the reference rules' version
  bool extraHoldsTargets = false;  // extra code bytes store operands as targets (codec/extra_code_operands.h)
};

// What delta version `version` stands for; none for a version this reader
// does not know.
struct X86DeltaFormat {
  BsdiffRecordForm records = BsdiffRecordForm::kCompact;
  std::uint32_t rules = 0;
  bool extraHoldsTargets = false;
};
std::optional<X86DeltaFormat> x86DeltaFormat(std::uint32_t version);

// The header bytes describing `newImage`, of delta version `version` (one
// of codec/x86_delta_layout.h's).
std::string writeX86DeltaHeader(const PeImage& newImage, std::uint32_t version);

// The header of `delta` for a new file of `newSize` bytes. Throws Error
// "delta is damaged: ..." when it is cut short, has another magic, is of a
// version this reader does not know (one made with other reference rules),
// or describes sections that are not sound for a file of that size.
X86DeltaHeader readX86DeltaHeader(std::span<const unsigned char> delta, std::uint64_t newSize);

}  // namespace ulvenor::boot
