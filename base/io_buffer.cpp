#include "base/io_buffer.h"

#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace ulvenor::boot {

namespace {

constexpr std::align_val_t kAlignment{64};
// As many as the busiest pool of workers reads through at once.
constexpr std::size_t kKeptBlocks = 8;

// Shared by all threads rather than one per thread: a block kept in a thread's
// own storage would have to be freed as the thread ends, which MinGW's runtime
// does not do reliably.
struct KeptBlocks {
  KeptBlocks() { blocks.reserve(kKeptBlocks); }  // so giving one back never allocates
  std::mutex mutex;
  std::vector<IoBuffer::Block> blocks;
};

KeptBlocks& kept() {
  static KeptBlocks blocks;
  return blocks;
}

}  // namespace

void IoBuffer::Release::operator()(unsigned char* block) const { ::operator delete(block, kAlignment); }

IoBuffer::IoBuffer() {
  {
    KeptBlocks& pool = kept();
    std::lock_guard lock(pool.mutex);
    if (!pool.blocks.empty()) {
      block_ = std::move(pool.blocks.back());
      pool.blocks.pop_back();
      return;
    }
  }
  block_.reset(static_cast<unsigned char*>(::operator new(kIoBufferSize, kAlignment)));
}

IoBuffer::~IoBuffer() {
  KeptBlocks& pool = kept();
  std::lock_guard lock(pool.mutex);
  if (pool.blocks.size() < kKeptBlocks) pool.blocks.push_back(std::move(block_));
}

}  // namespace ulvenor::boot
