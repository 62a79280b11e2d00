// How long operations talk to the user: a title, a status line, byte progress,
// a cancel query, a yes/no question, an error report and an end. The engine
// never knows which implementation it drives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace ulvenor::boot {

// What long work reports while it runs: a status line, byte progress, and
// whether the user asked it to stop. Work below the user interface sees only
// this part of it.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;

  virtual void setStatus(std::string_view text) = 0;
  // A total of 0 means that no total is known.
  virtual void setProgress(std::uint64_t done, std::uint64_t total) = 0;
  virtual bool isCancelled() = 0;
};

// Calling order: begin once, then setStatus/setProgress (with isCancelled
// polls), confirm and showError at any time, finish at the end. Destroying an
// implementation ends it as finish does. All texts are UTF-8.
class ProgressUi : public ProgressSink {
 public:
  virtual void begin(std::string_view title) = 0;
  // True for yes.
  virtual bool confirm(std::string_view question) = 0;
  virtual void showError(std::string_view message) = 0;
  virtual void finish() = 0;
};

// Reads a monotonic clock. Progress output is paced with it; tests pass their own.
using MonotonicClock = std::function<std::chrono::nanoseconds()>;
inline std::chrono::nanoseconds monotonicNow() { return std::chrono::steady_clock::now().time_since_epoch(); }

}  // namespace ulvenor::boot
