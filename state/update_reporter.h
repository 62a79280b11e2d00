// update-state.json: what a running check, download, staging or repair is
// doing, published for other processes, and the same reports forwarded to
// whatever shows this one's progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/cancel_token.h"
#include "base/error.h"
#include "base/json_read.h"
#include "base/progress_ui.h"
#include "state/layout.h"

namespace ulvenor::boot {

// The document in root/update-state.json; {"state": "idle"} when the file is
// missing, unreadable, larger than 1 MiB or not a JSON object.
Json readUpdateState(const Layout& layout);

// Used from one thread at a time. Phase changes are written at once, byte
// counts at most four times a second; a failed write is logged, never raised.
class UpdateReporter {
 public:
  // Starts from the file's previous content; `sink` may be null (background work).
  UpdateReporter(const Layout& layout, ProgressSink* sink, MonotonicClock clock = monotonicNow);

  // Enters a phase ("checking", "downloading", "staging", "ready", ...). The
  // message, when not empty, becomes the sink's status line.
  void setState(std::string_view state, std::string_view message);
  // The result of a check; written with the next write.
  void setVersions(std::string_view channel, std::string_view current, std::string_view latest);
  // Byte counts of the running download or verification. With a token
  // attached (CancelAttachment), a cancel request from the UI sets it, and so
  // does the cancel file, looked for at the first report of a phase and
  // then at most every 100 ms.
  void progress(std::uint64_t done, std::uint64_t total);
  // Ends in "error" or "cancelled" with the message.
  void fail(std::string_view state, std::string_view error);
  // Writes now (force) or only when 250 ms have passed since the last write.
  void write(bool force);

  const Json& document() const { return document_; }

  // While one lives, a cancel request from the UI or the cancel file sets
  // `cancel` at the next progress report; the token is not owned.
  class CancelAttachment {
   public:
    CancelAttachment(UpdateReporter& reporter, CancelToken& cancel) : reporter_(reporter) {
      reporter_.cancelToken_ = &cancel;
    }
    ~CancelAttachment() { reporter_.cancelToken_ = nullptr; }
    CancelAttachment(const CancelAttachment&) = delete;
    CancelAttachment& operator=(const CancelAttachment&) = delete;

   private:
    UpdateReporter& reporter_;
  };

 private:
  bool cancelRequested();

  const Layout layout_;
  ProgressSink* const sink_;
  Json document_;
  std::chrono::nanoseconds lastWrite_{0};
  std::optional<std::chrono::nanoseconds> lastCancelLook_;
  const MonotonicClock clock_;
  CancelToken* cancelToken_ = nullptr;
};

// Runs `work`. When it fails, the progress file records how ("cancelled", or
// "error" with the message), so that readers never see work that never ends,
// and the failure goes on. A hand-over to a relaunched bootstrapper (Relaunch,
// no failure) records nothing: the new process carries on with the same work.
// Neither does a refusal because other work is running: the file describes
// that work.
template <class Work>
decltype(auto) recordingFailure(UpdateReporter& reporter, Work&& work) {
  try {
    return work();
  } catch (const WorkBusy&) {
    throw;
  } catch (const Cancelled&) {
    reporter.fail("cancelled", "");
    throw;
  } catch (const std::exception& failure) {
    reporter.fail("error", failure.what());
    throw;
  }
}

}  // namespace ulvenor::boot
