// "x86-64" deltas (codec/x86_delta_layout.h): the reference's references are
// predicted for the new file before the inner "bsdiff" delta is applied.
#include <optional>

#include "base/error.h"
#include "codec/object_decoding.h"
#include "codec/predicted_bsdiff.h"
#include "codec/x86_delta_header.h"

namespace ulvenor::boot {

void applyX86Into(std::span<const unsigned char> delta, std::span<const unsigned char> reference,
                  std::span<unsigned char> out, const CancelToken& cancel) {
  const X86DeltaHeader header = readX86DeltaHeader(delta, out.size());
  const std::optional<PeImage> oldImage = readPeImage(reference);
  if (!oldImage) throw Error("delta is damaged: its reference is not an x86-64 program");
  const std::vector<CopiedStretch> stretches =
      readCopiedStretches(header.bsdiff, header.records, reference.size(), out.size(), cancel);
  cancel.throwIfCancelled();
  TrailingCorrections corrections(*oldImage, reference, header.newLayout, stretches, header.rules, out, cancel);
  applyBsdiffInto(header.bsdiff, header.records, reference, out, cancel, corrections,
                  header.extraHoldsTargets ? &header.newLayout : nullptr);
}

}  // namespace ulvenor::boot
