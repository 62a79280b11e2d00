// The predictor's corrections of an "x86-64" delta, added on a thread of
// their own behind the applier of its records.
//
// The applier writes the output in order and says how far it has come. The
// thread makes the predictor (its address map, and the search for the old
// file's references, on a thread of the predictor's own), then corrects each
// stretch once the applier is past it and its references are found.
// Corrections add up in any order and the applier never reads back what it
// wrote, so neither waits for the other until the end: the records, the map
// with the corrections, and the search run side by side.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/cancel_token.h"
#include "codec/pe_image.h"
#include "codec/reference_prediction.h"

namespace ulvenor::boot {

class TrailingCorrections {
 public:
  // Corrects `out` as predicted from the old file's references for the new
  // layout, stretch by stretch (`stretches` as readCopiedStretches lists
  // them; within `out`). Everything given must outlive this. Without a
  // thread to be had, the corrections are made by finish().
  TrailingCorrections(const PeImage& oldImage, std::span<const unsigned char> oldFile, const PeImage& newLayout,
                      const std::vector<CopiedStretch>& stretches, std::uint32_t rules, std::span<unsigned char> out,
                      const CancelToken& cancel);
  // Leaves the corrections not made yet and waits for the thread: it may
  // first wait for the search of the references to pass where it was.
  ~TrailingCorrections();
  TrailingCorrections(const TrailingCorrections&) = delete;
  TrailingCorrections& operator=(const TrailingCorrections&) = delete;

  // The applier has written out[0, bytes), but for the corrections, and
  // will not touch it again. Bytes only grow.
  void writtenTo(std::uint64_t bytes);
  // Once the applier has written all of `out`: returns when every
  // correction is made. Rethrows what they failed with (std::bad_alloc from
  // the map or the search, Cancelled).
  void finish();

 private:
  // The corrections, from the predictor's making to the last stretch; on
  // the thread, or in finish().
  void correctAll();
  // Waits until the applier has written out[0, end); false once left.
  bool waitForWritten(std::uint64_t end);

  const PeImage& oldImage_;
  std::span<const unsigned char> oldFile_;
  const PeImage& newLayout_;
  const std::vector<CopiedStretch>& stretches_;
  const std::uint32_t rules_;
  std::span<unsigned char> out_;
  const CancelToken& cancel_;

  std::atomic<std::uint64_t> written_{0};
  // What the thread waits for, UINT64_MAX while it does not wait: the
  // applier wakes it only once that is written.
  std::atomic<std::uint64_t> awaited_{UINT64_MAX};
  std::atomic<bool> left_{false};
  std::mutex mutex_;
  std::condition_variable progressed_;
  std::exception_ptr failure_;  // written by the thread before it ends
  std::thread thread_;
};

}  // namespace ulvenor::boot
