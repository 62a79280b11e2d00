/*
 * Polls for the lock, trying before it looks at the clock, so even a wait of 0 ms makes one
 * attempt; an Error from tryLockFile() ends the wait.
 */
#include "platform/file_lock.h"

#include <chrono>
#include <thread>

namespace ulvenor::boot {

std::optional<FileLock> lockFileWithin(const std::filesystem::path& path, std::uint32_t milliseconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (std::optional<FileLock> lock = tryLockFile(path)) return lock;
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace ulvenor::boot
