/*
 * Checks that an IoBuffer has its block to itself while it lives and gives it back for reuse when
 * it is destroyed. The tests tell blocks apart by address, or by filling them with a pattern and
 * reading it back.
 */
#include "base/io_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace ulvenor::boot {
namespace {

bool aligned(const unsigned char* block) { return reinterpret_cast<std::uintptr_t>(block) % 64 == 0; }

TEST(IoBuffer, ANestedBufferNeverSharesTheOuterOnesBytes) {
  IoBuffer outer;
  std::memset(outer.data(), 0xAB, IoBuffer::size());
  {
    IoBuffer inner;
    EXPECT_NE(inner.data(), outer.data());
    EXPECT_TRUE(aligned(inner.data()));
    std::memset(inner.data(), 0, IoBuffer::size());
  }
  EXPECT_EQ(outer.data()[0], 0xAB);
  EXPECT_EQ(outer.data()[IoBuffer::size() - 1], 0xAB);
}

TEST(IoBuffer, AGivenBackBlockIsLentAgain) {
  const unsigned char* first = nullptr;
  {
    // This scope has to end before the next buffer is taken; otherwise the first block would still
    // be held and a different one lent.
    IoBuffer buffer;
    first = buffer.data();
  }
  IoBuffer again;
  EXPECT_EQ(again.data(), first);
}

// Threads that hold buffers at the same time each write their own block.
TEST(IoBuffer, BuffersHeldAtOnceOnSeveralThreadsAreDistinct) {
  constexpr int kThreads = 12;  // more than the pool keeps
  std::vector<std::thread> threads;
  std::vector<int> mismatches(kThreads, 0);
  for (int round = 0; round < 3; ++round) {
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &mismatches] {
        IoBuffer buffer;
        // Marks run from 1 to 12, so they differ between threads and from zeroed memory. Each
        // thread adds only to its own element of mismatches, which needs no lock because it is
        // read after the joins.
        const auto mark = static_cast<unsigned char>(t + 1);
        std::memset(buffer.data(), mark, IoBuffer::size());
        std::this_thread::yield();
        for (std::size_t at = 0; at < IoBuffer::size(); at += 4096) mismatches[t] += buffer.data()[at] != mark;
      });
    }
    for (std::thread& thread : threads) thread.join();
    threads.clear();
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace ulvenor::boot
