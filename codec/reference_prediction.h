// Predicting the references of a rebuilt x86-64 program from the old one.
//
// A delta's add records say which stretch of the old file each stretch of the
// new file was taken from. Read as a map from old addresses to new ones, they
// tell where every target moved; rewriting each reference of the old file
// through that map predicts what the new file holds at its place. The delta
// then only stores what the prediction got wrong. Maker and reader compute
// the same prediction from the same old file, the same records and the same
// layout of the new image, which the delta carries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/pe_image.h"
#include "codec/x86_references.h"

namespace ulvenor::boot {

// new[newStart, newStart + length) was made from old[oldStart, ...): the add
// part of one record. Offsets are below kPeImageSizeLimit.
struct CopiedStretch {
  std::uint32_t oldStart = 0;
  std::uint32_t newStart = 0;
  std::uint32_t length = 0;
};

class ReferencePredictor {
 public:
  // Blocks of 4 KiB of the old file index its address map.
  static constexpr unsigned kBlockShift = 12;

  // `stretches` in the order of the records. Keeps references to the images
  // and the file, which must outlive it. Memory: 4 bytes per reference of the
  // old file, 4 per 4 KiB of it, and about 12 per stretch; about 40 per
  // stretch while it is built.
  ReferencePredictor(const PeImage& oldImage, std::span<const unsigned char> oldFile, const PeImage& newLayout,
                     std::vector<CopiedStretch> stretches);

  // Rewrites the references that lie wholly inside `stretch` to the values
  // predicted for them at the stretch's place in the new file. `bytes` holds
  // old[stretch.oldStart + from, ... + bytes.size()); a reference only partly
  // inside `bytes` gets its part.
  void predict(const CopiedStretch& stretch, std::uint32_t from, std::span<unsigned char> bytes) const;

  // The new relative address of old relative address `rva`: through the
  // longest stretch holding its file bytes (the earliest of equals), else
  // through the section at the same index (bytes that only exist in memory);
  // none when neither places it.
  std::optional<std::uint32_t> mapAddress(std::uint32_t rva) const;

 private:
  // Sections of the old and the new file known to hold a stretch's bytes, or null.
  struct SectionHints {
    const PeSection* old = nullptr;
    const PeSection* fresh = nullptr;
  };

  // The predicted operand bytes of `reference` when placed at new file offset
  // `newOffset`, in the low width() bytes; none to keep the old bytes. The
  // reference's target is read as referenceTarget reads it.
  std::optional<std::uint64_t> predictedValue(Reference reference, std::uint32_t newOffset,
                                              const SectionHints& hints) const;

  // Old file bytes [oldStart, oldStart + length) map to new offset newStart
  // on: the disjoint pieces of the longest stretch covering each byte.
  using MappedPiece = CopiedStretch;

  const PeImage& old_;
  std::span<const unsigned char> oldFile_;
  const PeImage& new_;
  std::vector<Reference> references_;
  std::vector<MappedPiece> pieces_;  // ascending, disjoint
  // For each block of the old file (and one past the last), the first piece
  // ending after the block's start: narrows mapAddress's search to a few pieces.
  std::vector<std::uint32_t> firstPieceOfBlock_;
};

}  // namespace ulvenor::boot
