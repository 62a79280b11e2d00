/*
 * Checks how WorkPool reports finished work, hands a job's exception to the waiting thread and
 * chooses its thread count.
 */
#include "base/work_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace ulvenor::boot {
namespace {

TEST(WorkPool, WaitForTellsWhetherEveryJobHasRun) {
  WorkPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  // This job blocks until the promise is fulfilled, so the short waitFor below must time out
  // whatever the second job does.
  pool.submit([&] {
    released.wait();
    ran.fetch_add(1);
  });
  pool.submit([&] { ran.fetch_add(1); });

  EXPECT_FALSE(pool.waitFor(std::chrono::milliseconds(1)));  // the first job is held
  release.set_value();
  while (!pool.waitFor(std::chrono::milliseconds(100))) {
  }
  EXPECT_EQ(ran.load(), 2);
  pool.wait();
}

TEST(WorkPool, WaitRethrowsTheFirstFailureAndLaterJobsAreDropped) {
  WorkPool pool(1);
  std::atomic<int> ran{0};
  pool.submit([] { throw std::runtime_error("first"); });
  // Waits until the throwing job has finished, so the next submit surely comes after the failure.
  // waitFor only reports completion; the exception is kept for wait().
  while (!pool.waitFor(std::chrono::milliseconds(100))) {
  }
  pool.submit([&] { ran.fetch_add(1); });
  try {
    pool.wait();
    ADD_FAILURE() << "wait() returned without the failure";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "first");
  }
  EXPECT_EQ(ran.load(), 0);
}

TEST(WorkPool, ZeroThreadsMeansOnePerProcessor) {
  WorkPool pool;
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one thread.
  EXPECT_EQ(pool.threads(), std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace ulvenor::boot
