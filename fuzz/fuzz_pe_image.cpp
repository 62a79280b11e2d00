// The PE32+ reader and the reference rules (every version) on any file: an
// image it accepts must hold sound sections, slots inside its file bytes,
// and references in ascending order, disjoint and inside the file.
#include <cstdlib>

#include "codec/pe_image.h"
#include "codec/x86_references.h"

using namespace ulvenor::boot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> file(data, size);
  const bool starts = startsLikeX86Program(file);
  const std::optional<PeImage> image = readPeImage(file);
  if (!image) return 0;
  if (!starts || !sectionsAreSound(*image, size)) std::abort();
  for (const std::uint32_t slot : image->absoluteSlots) {
    if (!image->offsetOf(slot, 8)) std::abort();
  }
  for (std::uint32_t rules : {kX86CodeAndTableRulesVersion, kX86DataAddressRulesVersion}) {
    std::uint64_t end = 0;
    for (const Reference reference : findReferences(*image, file, rules)) {
      if (reference.offset() < end || std::uint64_t{reference.offset()} + reference.width() > size) std::abort();
      end = std::uint64_t{reference.offset()} + reference.width();
      (void)referenceTarget(*image, file, reference);
    }
  }
  return 0;
}
