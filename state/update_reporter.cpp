#include "state/update_reporter.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "base/clock.h"
#include "base/error.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/process.h"

namespace ulvenor::boot {

namespace {

constexpr std::chrono::nanoseconds kWriteInterval = std::chrono::milliseconds(250);
// A lookup of a missing file by path reads its folder under Wine and costs a
// kernel call on Windows: a build that reports after every small file looks
// for the cancel file at most this often, well inside a second.
constexpr std::chrono::nanoseconds kCancelFileInterval = std::chrono::milliseconds(100);
// Readers take no lock; on Windows one that has the file open blocks its
// replacement for the few milliseconds it reads.
constexpr std::chrono::milliseconds kReplacePatience{1000};

}  // namespace

Json readUpdateState(const Layout& layout) {
  try {
    return parseJsonObject(readFile(layout.updateStateFile(), kProgressFileLimit), "update-state.json");
  } catch (const Error&) {
    return Json{{"state", "idle"}};
  }
}

UpdateReporter::UpdateReporter(const Layout& layout, ProgressSink* sink, MonotonicClock clock)
    : layout_(layout), sink_(sink), document_(readUpdateState(layout)), clock_(std::move(clock)) {
  document_["pid"] = currentProcessId();
  document_["error"] = "";
}

void UpdateReporter::setState(std::string_view state, std::string_view message) {
  document_["state"] = std::string(state);
  if (state != "downloading") {
    document_["done"] = std::uint64_t{0};
    document_["total"] = std::uint64_t{0};
  }
  if (sink_ != nullptr && !message.empty()) sink_->setStatus(message);
  lastCancelLook_.reset();  // a cancel sent as the phase began counts at its first report
  write(true);
}

void UpdateReporter::setVersions(std::string_view channel, std::string_view current, std::string_view latest) {
  document_["channel"] = std::string(channel);
  document_["current"] = std::string(current);
  document_["latest"] = std::string(latest);
}

void UpdateReporter::progress(std::uint64_t done, std::uint64_t total) {
  document_["done"] = done;
  document_["total"] = total;
  if (sink_ != nullptr) sink_->setProgress(done, total);
  if (cancelToken_ != nullptr && cancelRequested()) cancelToken_->cancel();
  write(false);
}

void UpdateReporter::fail(std::string_view state, std::string_view error) {
  document_["state"] = std::string(state);
  document_["error"] = std::string(error);
  write(true);
}

void UpdateReporter::write(bool force) {
  std::chrono::nanoseconds now = clock_();
  if (!force && now - lastWrite_ < kWriteInterval) return;
  lastWrite_ = now;
  try {
    document_["updated"] = secondsSinceEpoch();
    // A message with invalid UTF-8 must not keep the file stuck in an older phase.
    writeFileAtomicRetrying(layout_.updateStateFile(),
                            document_.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n",
                            kReplacePatience);
  } catch (const std::exception& error) {
    // Progress is advisory; the operation itself goes on.
    logWarning(std::string("cannot write update state: ") + error.what());
  }
}

bool UpdateReporter::cancelRequested() {
  if (sink_ != nullptr && sink_->isCancelled()) return true;
  const std::chrono::nanoseconds now = clock_();
  if (lastCancelLook_ && now - *lastCancelLook_ < kCancelFileInterval) return false;
  lastCancelLook_ = now;
  std::error_code ignored;
  return std::filesystem::exists(layout_.cancelFile(), ignored);
}

}  // namespace ulvenor::boot
