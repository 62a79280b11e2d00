/*
 * Turns three compressed streams back into difference bytes, alternating runs of zeros with runs
 * of changed bytes. A run may span several read calls: what is left of the current pair stays in
 * the object, so calls must follow the order of the difference bytes, with finish after the last
 * one.
 */
#include "codec/difference_runs.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/error.h"

namespace ulvenor::boot {
namespace {

// Pairs of empty runs produce nothing, so cancel is also checked by pairs.
constexpr std::uint64_t kPairsPerCancelCheck = 1u << 16;

[[noreturn]] void failDamaged(const std::string& reason) { throw Error("delta is damaged: " + reason); }

}  // namespace

DifferenceRuns::DifferenceRuns(std::span<const unsigned char> zeroRuns, std::span<const unsigned char> changedRuns,
                               std::span<const unsigned char> changedBytes)
    : zeroRuns_(zeroRuns, BsdiffStream::ZeroRuns),
      changedRuns_(changedRuns, BsdiffStream::ChangedRuns),
      changedBytes_(changedBytes, BsdiffStream::ChangedBytes) {}

void DifferenceRuns::read(std::span<unsigned char> into, std::uint64_t left, const CancelToken& cancel) {
  while (!into.empty()) {
    // Both runs of a pair may be empty; count then stays 0 and the loop comes back here for
    // another pair.
    if (zerosLeft_ == 0 && changedLeft_ == 0) readPair(left, cancel);
    std::size_t count = 0;
    if (zerosLeft_ > 0) {
      count = static_cast<std::size_t>(std::min<std::uint64_t>(zerosLeft_, into.size()));
      std::memset(into.data(), 0, count);
      zerosLeft_ -= count;
    } else if (changedLeft_ > 0) {
      count = static_cast<std::size_t>(std::min<std::uint64_t>(changedLeft_, into.size()));
      changedBytes_.read(into.first(count));
      changedLeft_ -= count;
    }
    into = into.subspan(count);
    // Shrinks in step with `into`, so that the next pair is measured from where it starts.
    left -= count;
  }
}

void DifferenceRuns::readPair(std::uint64_t left, const CancelToken& cancel) {
  if (++pairs_ % kPairsPerCancelCheck == 0) cancel.throwIfCancelled();
  const std::uint64_t zeros = zeroRuns_.readVarint();
  const std::uint64_t changed = changedRuns_.readVarint();
  // Subtracting only once zeros is known to fit keeps the unsigned arithmetic from wrapping: with
  // left 10 and zeros 4, a changed of 7 exceeds 6 and is refused.
  if (zeros > left || changed > left - zeros) failDamaged("a run goes past the end of the difference bytes");
  zerosLeft_ = zeros;
  changedLeft_ = changed;
}

void DifferenceRuns::finish() {
  if (zerosLeft_ != 0 || changedLeft_ != 0) failDamaged("a run goes past the end of the difference bytes");
  // A pair of empty runs after the last difference byte is refused here too, as read stops once
  // `into` is full.
  if (!zeroRuns_.atEnd()) failDamaged("the zero-runs stream has bytes left over");
  if (!changedRuns_.atEnd()) failDamaged("the changed-runs stream has bytes left over");
  if (!changedBytes_.atEnd()) failDamaged("the changed-bytes stream has bytes left over");
}

}  // namespace ulvenor::boot
