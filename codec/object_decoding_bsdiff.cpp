// "bsdiff" deltas (codec/bsdiff_layout.h). Every length and seek is checked
// before use, so no record reads outside the reference or writes outside
// the output.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "base/error.h"
#include "codec/bsdiff_layout.h"
#include "codec/delta_stream_reader.h"
#include "codec/difference_runs.h"
#include "codec/object_decoding.h"

namespace ulvenor::boot {
namespace {

// Work between two looks at the cancel token.
constexpr std::uint64_t kCancelStride = 4u << 20;
constexpr std::uint64_t kRecordsPerCancelCheck = 1u << 16;

[[noreturn]] void failDamaged(const std::string& reason) { throw Error("delta is damaged: " + reason); }

std::uint64_t readU64(const unsigned char* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

struct DeltaStreams {
  std::span<const unsigned char> control, zeroRuns, changedRuns, changedBytes, extra;
  std::uint64_t newSize = 0;
};

DeltaStreams splitDelta(std::span<const unsigned char> delta) {
  if (delta.size() < kBsdiffHeaderSize) failDamaged("it is shorter than its header");
  if (!std::equal(kBsdiffMagic.begin(), kBsdiffMagic.end(), delta.begin())) {
    failDamaged("it does not start with " + std::string(kBsdiffMagic));
  }
  std::array<std::span<const unsigned char>, kBsdiffStreamCount> streams;
  std::span<const unsigned char> rest = delta.subspan(kBsdiffHeaderSize);
  for (std::size_t i = 0; i < kBsdiffStreamCount; ++i) {
    const std::uint64_t size = readU64(&delta[kBsdiffStreamSizesOffset + 8 * i]);
    const bool last = i + 1 == kBsdiffStreamCount;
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

struct Record {
  std::uint64_t addLength = 0;
  std::uint64_t copyLength = 0;
  std::int64_t seek = 0;
};

Record readRecord(DeltaStreamReader& control) {
  std::array<unsigned char, kBsdiffRecordSize> bytes;
  control.read(bytes);
  return {readU64(&bytes[0]), readU64(&bytes[8]), static_cast<std::int64_t>(readU64(&bytes[16]))};
}

class BsdiffApplier {
 public:
  BsdiffApplier(const DeltaStreams& streams, std::span<const unsigned char> reference, std::span<unsigned char> out,
                const CancelToken& cancel)
      : control_(streams.control, BsdiffStream::Control),
        difference_(streams.zeroRuns, streams.changedRuns, streams.changedBytes),
        extra_(streams.extra, BsdiffStream::Extra),
        reference_(reference),
        out_(out),
        cancel_(cancel) {}

  void run() {
    for (std::uint64_t records = 0; !control_.atEnd(); ++records) {
      if (records % kRecordsPerCancelCheck == 0) cancel_.throwIfCancelled();
      apply(readRecord(control_));
    }
    if (newPos_ != out_.size()) failDamaged("it describes fewer bytes than the file has");
    difference_.finish();
    if (!extra_.atEnd()) failDamaged("the extra stream has bytes left over");
  }

 private:
  void apply(const Record& record) {
    if (record.addLength > out_.size() - newPos_) failDamaged("a record adds past the end of the file");
    if (record.addLength > reference_.size() - oldPos_) failDamaged("a record reads past the end of the reference");
    addDifference(record.addLength);
    if (record.copyLength > out_.size() - newPos_) failDamaged("a record copies past the end of the file");
    copyExtra(record.copyLength);
    seek(record.seek);
  }

  // out = reference + difference, byte by byte (mod 256), in slices.
  void addDifference(std::uint64_t length) {
    while (length > 0) {
      std::size_t slice = static_cast<std::size_t>(std::min(length, kCancelStride));
      cancel_.throwIfCancelled();
      unsigned char* target = out_.data() + newPos_;
      difference_.read({target, slice}, out_.size() - newPos_, cancel_);
      const unsigned char* old = reference_.data() + oldPos_;
      for (std::size_t i = 0; i < slice; ++i) target[i] = static_cast<unsigned char>(target[i] + old[i]);
      newPos_ += slice;
      oldPos_ += slice;
      length -= slice;
    }
  }

  void copyExtra(std::uint64_t length) {
    while (length > 0) {
      std::size_t slice = static_cast<std::size_t>(std::min(length, kCancelStride));
      cancel_.throwIfCancelled();
      extra_.read({out_.data() + newPos_, slice});
      newPos_ += slice;
      length -= slice;
    }
  }

  void seek(std::int64_t offset) {
    if (offset < 0) {
      // Negated as unsigned, which also holds the most negative value.
      std::uint64_t back = ~static_cast<std::uint64_t>(offset) + 1;
      if (back > oldPos_) failDamaged("a record seeks before the start of the reference");
      oldPos_ -= back;
    } else {
      if (static_cast<std::uint64_t>(offset) > reference_.size() - oldPos_) {
        failDamaged("a record seeks past the end of the reference");
      }
      oldPos_ += static_cast<std::uint64_t>(offset);
    }
  }

  DeltaStreamReader control_;
  DifferenceRuns difference_;
  DeltaStreamReader extra_;
  std::span<const unsigned char> reference_;
  std::span<unsigned char> out_;
  const CancelToken& cancel_;
  std::uint64_t newPos_ = 0;
  std::uint64_t oldPos_ = 0;
};

}  // namespace

void applyBsdiffInto(std::span<const unsigned char> delta, std::span<const unsigned char> reference,
                     std::span<unsigned char> out, const CancelToken& cancel) {
  DeltaStreams streams = splitDelta(delta);
  if (streams.newSize != out.size()) failDamaged("it describes a file of another size");
  // The readers hold their buffers and windows on the heap, not the stack.
  auto applier = std::make_unique<BsdiffApplier>(streams, reference, out, cancel);
  applier->run();
}

}  // namespace ulvenor::boot
