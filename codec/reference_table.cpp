#include "codec/reference_table.h"

#include <algorithm>
#include <stdexcept>

namespace ulvenor::boot {

ReferenceTable::ReferenceTable(std::uint64_t fileSize)
    : pieces_(static_cast<std::size_t>(((fileSize / 4 + 1) >> kPieceShift) + 1)),
      firstOfBlock_(static_cast<std::size_t>((fileSize >> kBlockShift) + 2)) {}

void ReferenceTable::append(Reference reference) {
  // Disjoint references of the file never come to more.
  if (appended_ >> kPieceShift >= pieces_.size()) throw std::length_error("more references than the file has room for");
  std::unique_ptr<Reference[]>& piece = pieces_[appended_ >> kPieceShift];
  if (!piece) piece = std::make_unique<Reference[]>(kPieceMask + 1);
  piece[appended_ & kPieceMask] = reference;
  ++appended_;
}

void ReferenceTable::settle(std::uint64_t offset) {
  for (; blocksIndexed_ < firstOfBlock_.size(); ++blocksIndexed_) {
    const std::uint64_t blockStart = std::uint64_t{blocksIndexed_} << kBlockShift;
    if (blockStart > offset) break;
    // Earlier blocks' references are counted already; the rest of this
    // block's are all appended, since its start is settled.
    std::size_t first = firstOfBlock_[blocksIndexed_ - 1];
    while (first < appended_ && (*this)[first].offset() < blockStart) ++first;
    firstOfBlock_[blocksIndexed_] = static_cast<std::uint32_t>(first);
  }
  readable_.store(appended_, std::memory_order_release);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    settled_.store(offset, std::memory_order_release);
  }
  settledMore_.notify_all();
}

void ReferenceTable::fail(std::exception_ptr failure) {
  failure_ = std::move(failure);
  settle(UINT64_MAX);
}

std::size_t ReferenceTable::waitUntilSettled(std::uint64_t offset) const {
  if (settled_.load(std::memory_order_acquire) < offset) {
    std::unique_lock<std::mutex> lock(mutex_);
    settledMore_.wait(lock, [&] { return settled_.load(std::memory_order_acquire) >= offset; });
  }
  // The failure is written before the last settle, and only read after it.
  if (settled_.load(std::memory_order_acquire) == UINT64_MAX && failure_) std::rethrow_exception(failure_);
  return readable_.load(std::memory_order_acquire);
}

std::size_t ReferenceTable::firstFrom(std::uint64_t offset, std::size_t count) const {
  const auto block =
      static_cast<std::size_t>(std::min<std::uint64_t>(offset >> kBlockShift, firstOfBlock_.size() - 2));
  // The next block's first reference bounds the search once its start is
  // settled; before, the readable ones do.
  std::size_t low = firstOfBlock_[block];
  std::size_t high = count;
  if ((std::uint64_t{block} + 1) << kBlockShift <= settled_.load(std::memory_order_acquire)) {
    high = std::min<std::size_t>(high, firstOfBlock_[block + 1]);
  }
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if ((*this)[middle].offset() < offset) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

std::vector<Reference> ReferenceTable::all() const {
  const std::size_t count = waitUntilSettled(UINT64_MAX);
  std::vector<Reference> references;
  references.reserve(count);
  for (std::size_t index = 0; index < count; ++index) references.push_back((*this)[index]);
  return references;
}

}  // namespace ulvenor::boot
