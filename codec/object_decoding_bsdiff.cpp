// "bsdiff" deltas (codec/bsdiff_layout.h). Every length and seek is checked
// before use, so no record reads outside the reference or writes outside
// the output.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "base/error.h"
#include "codec/bsdiff_layout.h"
#include "codec/delta_stream_reader.h"
#include "codec/difference_runs.h"
#include "codec/extra_code_operands.h"
#include "codec/object_decoding.h"
#include "codec/little_endian.h"
#include "codec/predicted_bsdiff.h"
#include "codec/trailing_corrections.h"
#include "codec/x86_delta_layout.h"

namespace ulvenor::boot {
namespace {

// Work between two looks at the cancel token.
constexpr std::uint64_t kCancelStride = 4u << 20;
// Counted apart from kCancelStride because a record may have both lengths zero: a long row of such
// records moves no bytes and would never reach the checks made per slice.
constexpr std::uint64_t kRecordsPerCancelCheck = 1u << 16;

[[noreturn]] void failDamaged(const std::string& reason) { throw Error("delta is damaged: " + reason); }

// The spans are views into the delta, which must outlive them. newSize is the header's own claim;
// callers compare it with the size they expect before they use any record.
struct DeltaStreams {
  std::span<const unsigned char> control, zeroRuns, changedRuns, changedBytes, extra;
  std::uint64_t newSize = 0;
};

// Cuts the delta into its streams, which lie behind the header one after another in the order of
// BsdiffStream's values. The length check comes first because the magic, the stream sizes and the
// new size are all read from the header.
DeltaStreams splitDelta(std::span<const unsigned char> delta, BsdiffRecordForm form) {
  if (delta.size() < kBsdiffHeaderSize) failDamaged("it is shorter than its header");
  const std::string_view magic = bsdiffMagicOf(form);
  if (!std::equal(magic.begin(), magic.end(), delta.begin())) {
    failDamaged("it does not start with " + std::string(magic));
  }
  std::array<std::span<const unsigned char>, kBsdiffStreamCount> streams;
  std::span<const unsigned char> rest = delta.subspan(kBsdiffHeaderSize);
  for (std::size_t i = 0; i < kBsdiffStreamCount; ++i) {
    const std::uint64_t size = readU64(&delta[kBsdiffStreamSizesOffset + 8 * i]);
    const bool last = i + 1 == kBsdiffStreamCount;
    // Each size is compared with what is left instead of being summed, so huge sizes cannot
    // overflow, and the casts below lose nothing. The last stream must take the whole rest: with
    // 25 bytes left, both 24 and 26 are refused.
    if (size > rest.size() || (last && size != rest.size())) {
      failDamaged("its stream lengths do not add up to its size");
    }
    streams[i] = rest.first(static_cast<std::size_t>(size));
    rest = rest.subspan(static_cast<std::size_t>(size));
  }
  auto stream = [&](BsdiffStream which) { return streams[static_cast<std::size_t>(which)]; };
  return {stream(BsdiffStream::Control),      stream(BsdiffStream::ZeroRuns), stream(BsdiffStream::ChangedRuns),
          stream(BsdiffStream::ChangedBytes), stream(BsdiffStream::Extra),    readU64(&delta[kBsdiffNewSizeOffset])};
}

// One step of the rebuild: addLength bytes are reference plus difference, copyLength bytes come
// from the extra stream, then seek moves the reference position, counted from the end of the added
// bytes.
struct Record {
  std::uint64_t addLength = 0;
  std::uint64_t copyLength = 0;
  std::int64_t seek = 0;
};

// The compact form stores the seek as its distance from copyLength. A stored 0 thus means that the
// reference skips as many bytes as the copy wrote, keeping both positions in step. The fixed form
// stores the three numbers as 64-bit integers.
Record readRecord(DeltaStreamReader& control, BsdiffRecordForm form) {
  if (form == BsdiffRecordForm::kCompact) {
    Record record;
    record.addLength = control.readVarint();
    record.copyLength = control.readVarint();
    const std::uint64_t zigzag = control.readVarint();
    // Undoes zigzag coding, where the lowest bit is the sign: 4 gives 2, and 3 gives 1 ^ ~0 = -2.
    // With a copyLength of 10 these become seeks of 12 and 8.
    const std::uint64_t moved = (zigzag >> 1) ^ (0 - (zigzag & 1));
    // Wraps instead of overflowing: advance() checks whatever comes out.
    record.seek = static_cast<std::int64_t>(moved + record.copyLength);
    return record;
  }
  std::array<unsigned char, kBsdiffRecordSize> bytes;
  control.read(bytes);
  return {readU64(&bytes[0]), readU64(&bytes[8]), static_cast<std::int64_t>(readU64(&bytes[16]))};
}

// Where a record leaves the reference and the output, once every one of its
// steps is checked to stay inside both.
struct Positions {
  std::uint64_t oldPos = 0;
  std::uint64_t newPos = 0;
};

// Expects `at` inside both files and returns a position that is too, so the subtractions here
// cannot wrap. Landing exactly on the end of the reference is allowed, but a later record can then
// add nothing unless a seek moves back first. With oldPos 40 and addLength 20, a seek of -60 lands
// on 0 and -61 is refused.
Positions advance(const Record& record, Positions at, std::uint64_t referenceSize, std::uint64_t outSize) {
  if (record.addLength > outSize - at.newPos) failDamaged("a record adds past the end of the file");
  if (record.addLength > referenceSize - at.oldPos) failDamaged("a record reads past the end of the reference");
  at.oldPos += record.addLength;
  at.newPos += record.addLength;
  if (record.copyLength > outSize - at.newPos) failDamaged("a record copies past the end of the file");
  at.newPos += record.copyLength;
  if (record.seek < 0) {
    // Negated as unsigned, which also holds the most negative value.
    const std::uint64_t back = ~static_cast<std::uint64_t>(record.seek) + 1;
    if (back > at.oldPos) failDamaged("a record seeks before the start of the reference");
    at.oldPos -= back;
  } else {
    if (static_cast<std::uint64_t>(record.seek) > referenceSize - at.oldPos) {
      failDamaged("a record seeks past the end of the reference");
    }
    at.oldPos += static_cast<std::uint64_t>(record.seek);
  }
  return at;
}

// Rebuilds the output front to back in one pass; an instance serves for one run(). It holds views
// and pointers only, so the delta, reference, output, cancel token, corrections and layout must
// outlive it.
class BsdiffApplier {
 public:
  BsdiffApplier(const DeltaStreams& streams, std::span<const unsigned char> reference, std::span<unsigned char> out,
                const CancelToken& cancel, TrailingCorrections* corrections, const PeImage* extraCode,
                BsdiffRecordForm form)
      : control_(streams.control, BsdiffStream::Control),
        form_(form),
        difference_(streams.zeroRuns, streams.changedRuns, streams.changedBytes),
        extra_(streams.extra, BsdiffStream::Extra, extraPrefixOf(form, reference)),
        reference_(reference),
        out_(out),
        cancel_(cancel),
        corrections_(corrections),
        extraCode_(extraCode) {}

  void run() {
    for (std::uint64_t records = 0; !control_.atEnd(); ++records) {
      if (records % kRecordsPerCancelCheck == 0) cancel_.throwIfCancelled();
      apply(readRecord(control_, form_));
    }
    // advance() keeps newPos_ from passing the end, so a difference here can only mean too few
    // bytes. The checks below refuse streams that hold more than the records used.
    if (newPos_ != out_.size()) failDamaged("it describes fewer bytes than the file has");
    difference_.finish();
    if (!extra_.atEnd()) failDamaged("the extra stream has bytes left over");
    if (corrections_ != nullptr) corrections_->finish();
  }

 private:
  // The whole record is checked before its first byte is written. The two steps then move the
  // positions themselves, which leaves only the seek to take over from `next`.
  void apply(const Record& record) {
    const Positions next = advance(record, {oldPos_, newPos_}, reference_.size(), out_.size());
    addDifference(record.addLength);
    copyExtra(record.copyLength);
    oldPos_ = next.oldPos;
  }

  // out = reference + difference, byte by byte (mod 256), in slices. With
  // corrections, they follow behind: the reference as predicted.
  void addDifference(std::uint64_t length) {
    for (std::uint64_t done = 0; done < length;) {
      std::size_t slice = static_cast<std::size_t>(std::min(length - done, kCancelStride));
      cancel_.throwIfCancelled();
      unsigned char* target = out_.data() + newPos_;
      // The difference bytes land in the output itself and the reference is added in place, so no
      // second buffer is needed. The limit is the rest of the output, not of this record, because
      // a run may go on into later records.
      difference_.read({target, slice}, out_.size() - newPos_, cancel_);
      const unsigned char* old = reference_.data() + oldPos_;
      for (std::size_t i = 0; i < slice; ++i) target[i] = static_cast<unsigned char>(target[i] + old[i]);
      newPos_ += slice;
      oldPos_ += slice;
      done += slice;
      // Reported only after the sums are in place, since corrections change bytes already written.
      // Extra bytes are not reported on their own: the next call's position includes them.
      if (corrections_ != nullptr) corrections_->writtenTo(newPos_);
    }
  }

  void copyExtra(std::uint64_t length) {
    const std::uint64_t start = newPos_;
    while (length > 0) {
      std::size_t slice = static_cast<std::size_t>(std::min(length, kCancelStride));
      cancel_.throwIfCancelled();
      extra_.read({out_.data() + newPos_, slice});
      newPos_ += slice;
      length -= slice;
    }
    // Runs once over the record's whole copy, not per slice: an operand split between two slices
    // would be missed and the walk would no longer match the one that stored it. The offset is
    // narrowed to 32 bits, so a layout may be given only for outputs whose offsets fit.
    if (extraCode_ != nullptr && newPos_ > start) {
      restoreOperandsFromTargets(*extraCode_, static_cast<std::uint32_t>(start), out_.subspan(start, newPos_ - start));
    }
  }

  DeltaStreamReader control_;
  BsdiffRecordForm form_;
  DifferenceRuns difference_;
  DeltaStreamReader extra_;
  std::span<const unsigned char> reference_;
  std::span<unsigned char> out_;
  const CancelToken& cancel_;
  // Null for a plain "bsdiff" delta, whose sums are already final.
  TrailingCorrections* corrections_;
  // Null when the extra bytes are stored as they are.
  const PeImage* extraCode_;
  // Between records, newPos_ and oldPos_ are at most the sizes of the output and the reference.
  std::uint64_t newPos_ = 0;
  std::uint64_t oldPos_ = 0;
};

void applyWith(std::span<const unsigned char> delta, std::span<const unsigned char> reference,
               std::span<unsigned char> out, const CancelToken& cancel, TrailingCorrections* corrections,
               const PeImage* extraCode, BsdiffRecordForm form) {
  DeltaStreams streams = splitDelta(delta, form);
  if (streams.newSize != out.size()) failDamaged("it describes a file of another size");
  // The readers hold their buffers and windows on the heap, not the stack.
  auto applier = std::make_unique<BsdiffApplier>(streams, reference, out, cancel, corrections, extraCode, form);
  applier->run();
}

}  // namespace

void applyBsdiffInto(std::span<const unsigned char> delta, std::span<const unsigned char> reference,
                     std::span<unsigned char> out, const CancelToken& cancel) {
  applyWith(delta, reference, out, cancel, nullptr, nullptr, BsdiffRecordForm::kFixed);
}

void applyBsdiffInto(std::span<const unsigned char> delta, BsdiffRecordForm form,
                     std::span<const unsigned char> reference, std::span<unsigned char> out,
                     const CancelToken& cancel, TrailingCorrections& corrections, const PeImage* extraCode) {
  applyWith(delta, reference, out, cancel, &corrections, extraCode, form);
}

// Walks the control stream alone, with the same checks as the applier, and lists which parts of
// the reference go where. Records with lengths 100 and 20 and seek 20, then an addLength of 50,
// give {0, 0, 100} and {120, 120, 50}. Whether the records fill the new file is left to run().
std::vector<CopiedStretch> readCopiedStretches(std::span<const unsigned char> delta, BsdiffRecordForm form,
                                               std::uint64_t referenceSize, std::uint64_t newSize,
                                               const CancelToken& cancel) {
  // Must precede the 32-bit casts below: no position or length there exceeds these two sizes.
  if (referenceSize >= kPeImageSizeLimit || newSize >= kPeImageSizeLimit) {
    failDamaged("its files are too large for predicted references");
  }
  const DeltaStreams streams = splitDelta(delta, form);
  if (streams.newSize != newSize) failDamaged("it describes a file of another size");
  auto control = std::make_unique<DeltaStreamReader>(streams.control, BsdiffStream::Control);
  // As many as a delta may have: growing the list instead would touch
  // about twice its memory, and pages never touched cost nothing.
  std::vector<CopiedStretch> stretches;
  stretches.reserve(static_cast<std::size_t>(maxPredictedStretches(newSize)));
  Positions at;
  for (std::uint64_t records = 0; !control->atEnd(); ++records) {
    if (records % kRecordsPerCancelCheck == 0) cancel.throwIfCancelled();
    const Record record = readRecord(*control, form);
    const Positions next = advance(record, at, referenceSize, newSize);
    // Nothing is taken from the reference, so there is no stretch to list and none is counted, but
    // the copy and the seek still move the positions.
    if (record.addLength == 0) {
      at = next;
      continue;
    }
    // Keeps the list within the memory reserved above, so push_back never reallocates.
    if (stretches.size() >= maxPredictedStretches(newSize)) failDamaged("it has too many records");
    stretches.push_back({static_cast<std::uint32_t>(at.oldPos), static_cast<std::uint32_t>(at.newPos),
                         static_cast<std::uint32_t>(record.addLength)});
    at = next;
  }
  return stretches;
}

}  // namespace ulvenor::boot
