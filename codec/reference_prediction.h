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
#include <thread>
#include <vector>

#include "codec/pe_image.h"
#include "codec/reference_table.h"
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
  // `stretches` in the order of the records; the sections of both images
  // sound (sectionsAreSound); the old file's references found by the rules
  // of version `rules` (codec/x86_references.h). Keeps references to the
  // images and the file, which must outlive it. The old file's references
  // are found on a thread of their own while the map is made, and
  // predictions wait for the part they need; without a thread to be had,
  // before the map is made.
  // Memory: 4 bytes per reference of the old file, 4 per KiB of its image
  // and per 4 KiB of the file, and 8 per piece of the address map (one or
  // two per stretch); about 20 more per stretch while the map is built.
  // std::bad_alloc.
  ReferencePredictor(const PeImage& oldImage, std::span<const unsigned char> oldFile, const PeImage& newLayout,
                     const std::vector<CopiedStretch>& stretches, std::uint32_t rules);

  // Rewrites the references that lie wholly inside `stretch` to the values
  // predicted for them at the stretch's place in the new file. `bytes` holds
  // old[stretch.oldStart + from, ... + bytes.size()); a reference only partly
  // inside `bytes` gets its part.
  // Rethrows what finding the references failed with (std::bad_alloc).
  void predict(const CopiedStretch& stretch, std::uint32_t from, std::span<unsigned char> bytes) const;
  // The same for bytes that already hold the old bytes plus something (a
  // difference): adds, at each byte of a predicted reference, the predicted
  // byte minus the old one (mod 256). `sums` stands at the place of `bytes`
  // above. Spares copying the old bytes where nothing is predicted.
  void addCorrections(const CopiedStretch& stretch, std::uint32_t from, std::span<unsigned char> sums) const;
  // Whether predict and addCorrections for these bytes of `stretch` would
  // return without waiting for references still being found.
  bool readyFor(const CopiedStretch& stretch, std::uint32_t from, std::size_t size) const {
    return references_.settledBelow(std::uint64_t{stretch.oldStart} + from + size);
  }

  // The new relative address of old relative address `rva`: through the
  // longest stretch holding its file bytes (the earliest of equals), else
  // through the section at the same index (bytes that only exist in memory);
  // none when neither places it.
  std::optional<std::uint32_t> mapAddress(std::uint32_t rva) const;

  // One piece of the address map: old relative addresses from `start` up to
  // the next piece's start move to `moved` + (address - start), or nowhere
  // when `moved` is kNowhere (no new address is that large).
  struct MapPiece {
    std::uint32_t start = 0;
    std::uint32_t moved = 0;
  };
  static constexpr std::uint32_t kNowhere = UINT32_MAX;

 private:
  // Sections of the old and the new file known to hold a stretch's bytes, or null.
  struct SectionHints {
    const PeSection* old = nullptr;
    const PeSection* fresh = nullptr;
  };

  // mapAddress without the optional, which costs on a path taken millions
  // of times: kNowhere for none.
  std::uint32_t movedAddress(std::uint32_t rva) const;

  // Sets `value` to the predicted operand bytes of `reference`, whose old
  // target is `target` (as referenceTarget reads it), when placed at new
  // file offset `newOffset`, in the low width() bytes; false to keep the old
  // bytes.
  bool predictValue(Reference reference, std::uint32_t target, std::uint32_t newOffset, const SectionHints& hints,
                    std::uint64_t& value) const;

  // Passes (old file offset, width, predicted value) of each reference of
  // `stretch` that reaches into its bytes [from, from + size), ascending.
  template <typename Visit>
  void visitPredictions(const CopiedStretch& stretch, std::uint32_t from, std::size_t size, Visit&& visit) const;

  const PeImage& old_;
  std::span<const unsigned char> oldFile_;
  const PeImage& new_;
  ReferenceTable references_;

  // The thread finding the references; leaving abandons what is left of
  // their search.
  class Scan {
   public:
    Scan(const PeImage& image, std::span<const unsigned char> file, std::uint32_t rules, ReferenceTable& references);
    ~Scan();
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;

   private:
    ReferenceTable& references_;
    std::thread thread_;
  };
  // Started before the map is made, which the search does not need: on a
  // large program the search takes longer than anything the applying does
  // beside it.
  Scan scan_;

  // Every old relative address, in ascending pieces: the first starts at 0,
  // the last runs to the end of the address space.
  std::vector<MapPiece> map_;
  // For each block of 2^blockShift_ old addresses below the old size of
  // image (and one past the last), the piece holding the block's first
  // address: mapAddress searches only the pieces of one block.
  unsigned blockShift_;
  std::vector<std::uint32_t> firstPieceOfBlock_;
};

}  // namespace ulvenor::boot
