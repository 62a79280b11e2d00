// Inter-process locks: an exclusive byte-range lock on the first byte of a file.
// Threads of one process exclude each other too: each lock is tied to its own
// open file, not to the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace ulvenor::boot {

class FileLock {
 public:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  ~FileLock() { release(); }
  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = other.handle_;
      other.handle_ = kNone;
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  // Unlocks the byte and closes the file.
  void release() noexcept;

  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_;  // HANDLE on Windows, file descriptor elsewhere
};

// Takes the lock without waiting; none when another holder has it. Raises the
// filesystem error "create_directories", or Error when the file cannot be opened.
std::optional<FileLock> tryLockFile(const std::filesystem::path& path);
// Retries every 25 ms until the monotonic deadline.
std::optional<FileLock> lockFileWithin(const std::filesystem::path& path, std::uint32_t milliseconds);

}  // namespace ulvenor::boot
