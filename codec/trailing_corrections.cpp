#include "codec/trailing_corrections.h"

#include <algorithm>
#include <queue>
#include <system_error>

namespace ulvenor::boot {

namespace {

// A long stretch is corrected in slices of this many bytes, each as soon as
// the applier is past it; the cancel token is looked at between them.
constexpr std::uint64_t kSlice = 4u << 20;
// Slices whose references are still being found wait in a list of at most
// this many (2 MiB of bookkeeping); past that the corrections wait for the
// search.
constexpr std::size_t kMostDeferred = 64 * 1024;

// The slice of the output made from bytes [from, from + size) of `stretch`.
struct Slice {
  CopiedStretch stretch;
  std::uint32_t from = 0;
  std::uint32_t size = 0;
  std::uint64_t oldEnd() const { return std::uint64_t{stretch.oldStart} + from + size; }
};
// Orders a heap by the old offset the references must reach, least on top.
struct ReachesFurther {
  bool operator()(const Slice& a, const Slice& b) const { return a.oldEnd() > b.oldEnd(); }
};

}  // namespace

TrailingCorrections::TrailingCorrections(const PeImage& oldImage, std::span<const unsigned char> oldFile,
                                         const PeImage& newLayout, const std::vector<CopiedStretch>& stretches,
                                         std::uint32_t rules, std::span<unsigned char> out, const CancelToken& cancel)
    : oldImage_(oldImage),
      oldFile_(oldFile),
      newLayout_(newLayout),
      stretches_(stretches),
      rules_(rules),
      out_(out),
      cancel_(cancel) {
  try {
    thread_ = std::thread([this] {
      try {
        correctAll();
      } catch (...) {
        failure_ = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    // finish() makes the corrections.
  }
}

TrailingCorrections::~TrailingCorrections() {
  {
    const std::lock_guard lock(mutex_);
    left_.store(true);
  }
  progressed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TrailingCorrections::writtenTo(std::uint64_t bytes) {
  written_.store(bytes);
  // Ordered with the thread's announcing what it awaits and then looking
  // at written_ again: one of the two sees the other's store.
  if (bytes >= awaited_.load()) {
    const std::lock_guard lock(mutex_);
    progressed_.notify_all();
  }
}

void TrailingCorrections::finish() {
  writtenTo(out_.size());
  if (thread_.joinable()) {
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
  } else {
    correctAll();
  }
}

bool TrailingCorrections::waitForWritten(std::uint64_t end) {
  if (written_.load() >= end) return !left_.load();
  std::unique_lock lock(mutex_);
  awaited_.store(end);
  progressed_.wait(lock, [&] { return written_.load() >= end || left_.load(); });
  awaited_.store(UINT64_MAX);
  return !left_.load();
}

void TrailingCorrections::correctAll() {
  const ReferencePredictor predictor(oldImage_, oldFile_, newLayout_, stretches_, rules_);
  const auto correct = [&](const Slice& slice) {
    predictor.addCorrections(slice.stretch, slice.from,
                             out_.subspan(std::uint64_t{slice.stretch.newStart} + slice.from, slice.size));
  };
  const auto ready = [&](const Slice& slice) { return predictor.readyFor(slice.stretch, slice.from, slice.size); };
  // Records often take small stretches from far ahead in the old file,
  // whose references the search has not reached yet: those slices wait,
  // and are corrected as soon as it has.
  std::priority_queue<Slice, std::vector<Slice>, ReachesFurther> deferred;
  for (const CopiedStretch& stretch : stretches_) {
    for (std::uint32_t from = 0; from < stretch.length;) {
      const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(stretch.length - from, kSlice));
      if (!waitForWritten(std::uint64_t{stretch.newStart} + from + size)) return;
      cancel_.throwIfCancelled();
      while (!deferred.empty() && ready(deferred.top())) {
        correct(deferred.top());
        deferred.pop();
      }
      const Slice slice{stretch, from, size};
      if (deferred.size() >= kMostDeferred || ready(slice)) {
        correct(slice);
      } else {
        deferred.push(slice);
      }
      from += size;
    }
  }
  for (; !deferred.empty(); deferred.pop()) {
    cancel_.throwIfCancelled();
    correct(deferred.top());
  }
}

}  // namespace ulvenor::boot
