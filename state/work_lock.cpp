/*
 * Takes the install's work lock and creates or removes the file that asks running work to stop.
 */
#include "state/work_lock.h"

#include <filesystem>
#include <system_error>

#include "base/error.h"
#include "platform/files.h"

namespace ulvenor::boot {

std::optional<FileLock> tryTakeWorkLock(const Layout& layout) { return tryLockFile(layout.workLock()); }

FileLock takeWorkLock(const Layout& layout) {
  std::optional<FileLock> lock = tryTakeWorkLock(layout);
  if (!lock) throw WorkBusy();
  // *lock is an lvalue, so without the move the return would ask for a copy.
  return std::move(*lock);
}

void requestCancel(const Layout& layout) { writeFileAtomic(layout.cancelFile(), "cancel\n"); }

void dropCancelRequest(const Layout& layout) {
  std::error_code ignored;
  std::filesystem::remove(layout.cancelFile(), ignored);
}

}  // namespace ulvenor::boot
