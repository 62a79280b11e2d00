// A "bsdiff" delta applied to a reference whose bytes are rewritten by a
// prediction before use: the inner step of the "x86-64" delta.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/cancel_token.h"
#include "codec/bsdiff_layout.h"
#include "codec/reference_prediction.h"
#include "codec/trailing_corrections.h"

namespace ulvenor::boot {

// The add part of every record of the "bsdiff" delta `delta`, whose control
// records have `form`, in order, records that add nothing left out. Checks
// each record as applying would. Throws Error "delta is damaged: ..." for a
// record outside the reference or the output, for sizes of kPeImageSizeLimit
// or more, for more records than maxPredictedStretches(newSize), and for a
// magic other than `form`'s; Cancelled.
std::vector<CopiedStretch> readCopiedStretches(std::span<const unsigned char> delta, BsdiffRecordForm form,
                                               std::uint64_t referenceSize, std::uint64_t newSize,
                                               const CancelToken& cancel);

// As applyBsdiffInto, for a delta whose control records have `form`, with
// the reference bytes of each add record as predicted: `corrections` (made
// for `out` and the stretches of this delta) hears how far the records have
// written and adds what the prediction changes behind them. With
// `extraCode` (the new file's layout), the extra bytes in its executable
// sections hold operands as their targets (codec/extra_code_operands.h) and
// are turned back. Throws as applyBsdiffInto and TrailingCorrections::finish,
// and for a magic other than `form`'s.
void applyBsdiffInto(std::span<const unsigned char> delta, BsdiffRecordForm form,
                     std::span<const unsigned char> reference, std::span<unsigned char> out,
                     const CancelToken& cancel, TrailingCorrections& corrections, const PeImage* extraCode);

}  // namespace ulvenor::boot
