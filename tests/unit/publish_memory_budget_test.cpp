#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tools/publish/memory_budget.h"

namespace ulvenor::boot::publish {
namespace {

// Jobs of mixed sizes on many threads: what is held at once never exceeds
// the budget, and a job larger than the budget runs with nothing beside it.
TEST(MemoryBudget, JobsTogetherStayWithinItAndAnOversizedOneRunsAlone) {
  constexpr std::uint64_t kBudget = 100;
  MemoryBudget budget(kBudget);
  std::atomic<std::uint64_t> held{0};
  std::atomic<int> running{0};
  std::atomic<bool> exceeded{false}, oversizedHadCompany{false};
  const std::vector<std::uint64_t> sizes = {30, 60, 10, 250, 40, 90, 20, 70, 50, 100, 5, 300};
  std::vector<std::thread> threads;
  for (const std::uint64_t size : sizes) {
    threads.emplace_back([&, size] {
      for (int round = 0; round < 50; ++round) {
        const MemoryReservation reserved(budget, size);
        const int together = ++running;
        const std::uint64_t now = held += size;
        if (now > kBudget && together > 1) exceeded = true;
        if (size > kBudget && together > 1) oversizedHadCompany = true;
        std::this_thread::yield();
        --running;
        held -= size;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(exceeded);
  EXPECT_FALSE(oversizedHadCompany);
  EXPECT_EQ(held.load(), 0u);
}

}  // namespace
}  // namespace ulvenor::boot::publish
