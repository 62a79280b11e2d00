// The references of one file as a scan finds them, readable by other threads
// while the scan goes on: applying an "x86-64" delta predicts the first
// stretches while the scan is still reading the rest of the program.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "codec/x86_references.h"

namespace ulvenor::boot {

class ReferenceTable {
 public:
  // For the references of a file of `fileSize` bytes: disjoint and at least
  // 4 bytes wide, so at most one per 4 bytes. Memory: 4 bytes per reference
  // appended, in pieces of 256 KiB, and 4 per 4 KiB of the file.
  explicit ReferenceTable(std::uint64_t fileSize);
  ReferenceTable(const ReferenceTable&) = delete;
  ReferenceTable& operator=(const ReferenceTable&) = delete;

  // The scanning thread's side. Appends `reference`, whose offset is above
  // every one appended before; std::bad_alloc, std::length_error past the
  // most a file of that size holds.
  void append(Reference reference);
  // No reference below `offset` will be appended: readers waiting for it go
  // on. Offsets only grow; UINT64_MAX ends the scan.
  void settle(std::uint64_t offset);
  // Ends the scan with `failure`, which readers rethrow.
  void fail(std::exception_ptr failure);
  // Readers no longer wait for anything: the scan may stop.
  void abandon() { abandoned_.store(true, std::memory_order_relaxed); }
  bool abandoned() const { return abandoned_.load(std::memory_order_relaxed); }

  // The readers' side. Waits until every reference below `offset` is
  // appended and returns how many references are readable; rethrows the
  // scan's failure once the scan has ended with one.
  std::size_t waitUntilSettled(std::uint64_t offset) const;
  // Whether waitUntilSettled(offset) would return at once.
  bool settledBelow(std::uint64_t offset) const { return settled_.load(std::memory_order_acquire) >= offset; }
  // The index of the first reference at or after `offset`, of the `count`
  // readable ones; `offset` must be settled (waitUntilSettled).
  std::size_t firstFrom(std::uint64_t offset, std::size_t count) const;
  Reference operator[](std::size_t index) const { return pieces_[index >> kPieceShift][index & kPieceMask]; }

  // Every reference, once the scan has ended.
  std::vector<Reference> all() const;

 private:
  static constexpr unsigned kPieceShift = 16;
  static constexpr std::size_t kPieceMask = (std::size_t{1} << kPieceShift) - 1;
  static constexpr unsigned kBlockShift = 12;

  // Pieces never move once made, so readers keep reading them while more
  // are appended; the list of pieces has its final length from the start.
  std::vector<std::unique_ptr<Reference[]>> pieces_;
  // For each block of 4 KiB of the file (and one past the last), the first
  // reference at or after its start; set once the block's start is settled.
  std::vector<std::uint32_t> firstOfBlock_;
  std::exception_ptr failure_;  // set before the last settle
  // What settling publishes, and the scanning thread's own counts, each on a
  // cache line of its own: the scan writes its counts at every reference.
  alignas(64) std::atomic<std::size_t> readable_{0};
  std::atomic<std::uint64_t> settled_{0};
  std::atomic<bool> abandoned_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable settledMore_;
  alignas(64) std::size_t appended_ = 0;
  std::size_t blocksIndexed_ = 1;  // the first block's first reference is the first of all
};

}  // namespace ulvenor::boot
