/*
 * Implements the progress interface without any display, so that a run can go on unattended; only
 * errors are written, to standard error.
 */
#include "ui/null_ui.h"

#include <cstdio>

namespace ulvenor::boot {

namespace {

class NullUi final : public ProgressUi {
 public:
  explicit NullUi(bool answer) : answer(answer) {}

  void begin(std::string_view) override {}
  void setStatus(std::string_view) override {}
  void setProgress(std::uint64_t, std::uint64_t) override {}
  bool isCancelled() override { return false; }
  bool confirm(std::string_view) override { return answer; }
  void showError(std::string_view message) override {
    // A string_view need not end in a zero, so the precision tells printf where to stop.
    std::fprintf(stderr, "error: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
  }
  void finish() override {}

 private:
  const bool answer;
};

}  // namespace

std::unique_ptr<ProgressUi> makeNullUi(bool answer) { return std::make_unique<NullUi>(answer); }

}  // namespace ulvenor::boot
