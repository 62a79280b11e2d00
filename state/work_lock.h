// root/.work.lock: held by the one update, repair or uninstall running on an
// install, and the run of long work under it.
#pragma once

#include <optional>

#include "base/cancel_token.h"
#include "platform/file_lock.h"
#include "state/cancel_request_watch.h"
#include "state/layout.h"
#include "state/update_reporter.h"

namespace ulvenor::boot {

// Takes the work lock without waiting: none while another process holds it.
// Raises the filesystem error "create_directories", or Error when the lock
// file cannot be opened.
std::optional<FileLock> tryTakeWorkLock(const Layout& layout);
// As tryTakeWorkLock, but throws WorkBusy while another process holds it.
FileLock takeWorkLock(const Layout& layout);

// Writes root/cache/cancel: the running update or repair of this install
// stops at its next check. Throws Error when the file cannot be written.
void requestCancel(const Layout& layout);
// Removes root/cache/cancel. A cancel request belongs to the operation that
// was running when it was made; the next one starts without it.
void dropCancelRequest(const Layout& layout);

// Runs `work` as the long operation of this install (staging, repair): takes
// the work lock (WorkBusy while another process holds it, and nothing is
// recorded then: the progress file describes that process's work), drops an
// earlier cancel request, lets the reporter and a new cancel request set
// `cancel` while the work runs, and records in the progress file how the work
// failed, as recordingFailure does. Returns what `work` returns; every failure
// goes on to the caller.
template <class Work>
decltype(auto) runUnderWorkLock(const Layout& layout, UpdateReporter& reporter, CancelToken& cancel, Work&& work) {
  return recordingFailure(reporter, [&]() -> decltype(auto) {
    const FileLock workLock = takeWorkLock(layout);
    dropCancelRequest(layout);
    const UpdateReporter::CancelAttachment attached(reporter, cancel);
    // A new request stops the work wherever it is, in the fetch of a document
    // from a slow server too.
    const CancelRequestWatch cancelRequests(layout, cancel);
    return work();
  });
}

}  // namespace ulvenor::boot
