// The block that file copies and digests read through. Blocks are kept and
// lent out again: a fresh megabyte per file costs more than the work on a
// small file (its pages are faulted in anew, and on Windows the heap hands
// such a block back to the system when it is freed).
#pragma once

#include <cstddef>
#include <memory>

namespace ulvenor::boot {

inline constexpr std::size_t kIoBufferSize = std::size_t{1} << 20;

// kIoBufferSize bytes, 64-byte aligned, contents unspecified, for the life of
// this object; no other IoBuffer shares them meanwhile, on any thread. Takes a
// kept block or makes one; gives it back when destroyed (a few are kept, the
// rest freed). std::bad_alloc when memory runs out.
class IoBuffer {
 public:
  IoBuffer();
  ~IoBuffer();
  IoBuffer(const IoBuffer&) = delete;
  IoBuffer& operator=(const IoBuffer&) = delete;

  unsigned char* data() { return block_.get(); }
  static constexpr std::size_t size() { return kIoBufferSize; }

  struct Release {
    void operator()(unsigned char* block) const;
  };
  using Block = std::unique_ptr<unsigned char, Release>;

 private:
  Block block_;
};

}  // namespace ulvenor::boot
