// The difference bytes of a "bsdiff" delta, produced on the fly from three
// streams: lengths of runs of zero bytes, lengths of the runs of changed
// bytes that follow each, and the changed bytes themselves.
#pragma once

#include <cstdint>
#include <span>

#include "base/cancel_token.h"
#include "codec/delta_stream_reader.h"

namespace ulvenor::boot {

class DifferenceRuns {
 public:
  DifferenceRuns(std::span<const unsigned char> zeroRuns, std::span<const unsigned char> changedRuns,
                 std::span<const unsigned char> changedBytes);

  // Fills `into` with the next difference bytes. `left` is the most
  // difference bytes that may remain from the start of `into` (at least
  // into.size()); a run reaching past it is damage. Checks cancel every so
  // many runs. Throws Error "delta is damaged: ...", Cancelled.
  void read(std::span<unsigned char> into, std::uint64_t left, const CancelToken& cancel);
  // Throws Error "delta is damaged: ..." unless the last run ended exactly
  // where the difference bytes did and all three streams are used up.
  void finish();

 private:
  void readPair(std::uint64_t left, const CancelToken& cancel);

  DeltaStreamReader zeroRuns_;
  DeltaStreamReader changedRuns_;
  DeltaStreamReader changedBytes_;
  std::uint64_t zerosLeft_ = 0;
  std::uint64_t changedLeft_ = 0;
  std::uint64_t pairs_ = 0;
};

}  // namespace ulvenor::boot
