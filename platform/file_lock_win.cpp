/*
 * Holds a lock as an open handle with its first byte locked, from tryLockFile() until release()
 * unlocks and closes it.
 */
#include <windows.h>

#include "base/error.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/scoped_handle_win.h"
#include "platform/text.h"

namespace ulvenor::boot {

void FileLock::release() noexcept {
  if (handle_ == kNone) return;
  auto handle = reinterpret_cast<HANDLE>(handle_);
  // A zeroed OVERLAPPED means offset 0; with the length of 1 it must match the range that was
  // locked.
  OVERLAPPED firstByte{};
  UnlockFileEx(handle, 0, 1, 0, &firstByte);
  UniqueHandle closing(handle);
  handle_ = kNone;
}

std::optional<FileLock> tryLockFile(const std::filesystem::path& path) {
  createDirectories(path.parent_path());
  // Full sharing lets rivals open the file too, so contention shows up at LockFileEx as an empty
  // result, not here as an Error.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    throw Error("cannot open lock file: " + systemErrorText(GetLastError()));
  // Owned from here on, so the handle is closed when the lock is refused.
  FileLock owner(reinterpret_cast<std::intptr_t>(handle));
  OVERLAPPED firstByte{};
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &firstByte)) {
    return std::nullopt;
  }
  return owner;
}

}  // namespace ulvenor::boot
