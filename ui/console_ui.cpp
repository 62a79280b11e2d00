/*
 * Draws status and progress as one console line that is rewritten in place, and asks yes-or-no
 * questions. The status text and byte counts are kept between calls, so each redraw shows both
 * whichever one changed. lineOpen records that the cursor still stands on the progress line; all
 * other output ends that line first, so that messages start on a line of their own.
 */
#include "ui/console_ui.h"

#include <string>

#include "base/format_size.h"

namespace ulvenor::boot {

namespace {

constexpr std::chrono::nanoseconds kRedrawInterval = std::chrono::milliseconds(200);
constexpr std::uint64_t kBarWidth = 24;

// "  status  [####----] 33%  12 MB / 36 MB"; the bar part only with a total.
std::string progressLine(const std::string& status, std::uint64_t done, std::uint64_t total) {
  std::string line = "  " + status;
  if (total == 0) return line;
  // 12 of 36 bytes fill 8 of the 24 cells. The cap matters when done exceeds total: without it the
  // subtraction for the dashes would wrap around to a huge count.
  std::uint64_t filled = std::min<std::uint64_t>(done * kBarWidth / total, kBarWidth);
  line += "  [";
  line.append(filled, '#');
  line.append(kBarWidth - filled, '-');
  line += "] " + std::to_string(done * 100 / total) + "%  " + formatSize(done) + " / " + formatSize(total);
  return line;
}

class ConsoleUi final : public ProgressUi {
 public:
  // The streams are borrowed and stay open when this object goes.
  ConsoleUi(std::FILE* output, std::FILE* input, MonotonicClock clock)
      : output(output), input(input), clock(std::move(clock)) {}
  ~ConsoleUi() override { endLine(); }

  void begin(std::string_view title) override {
    endLine();
    print(title);
    std::fputc('\n', output);
    std::fflush(output);
  }

  void setStatus(std::string_view text) override {
    statusText = text;
    // A new status is drawn at once, while progress waits for the redraw interval.
    redraw(true);
  }

  void setProgress(std::uint64_t doneBytes, std::uint64_t totalBytes) override {
    done = doneBytes;
    total = totalBytes;
    redraw(false);
  }

  // Cancelling from a console goes through the cancel command.
  bool isCancelled() override { return false; }

  bool confirm(std::string_view question) override {
    endLine();
    print(question);
    std::fputs(" [y/N] ", output);
    std::fflush(output);
    char answer[16];
    // End of input counts as no. Only the first character decides, so an empty line or a leading
    // space is a no too.
    if (std::fgets(answer, sizeof answer, input) == nullptr) return false;
    return answer[0] == 'y' || answer[0] == 'Y';
  }

  void showError(std::string_view message) override {
    endLine();
    std::fputs("error: ", output);
    print(message);
    std::fputc('\n', output);
    std::fflush(output);
  }

  void finish() override { endLine(); }

 private:
  void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), output); }

  void endLine() {
    if (!lineOpen) return;
    std::fputc('\n', output);
    std::fflush(output);
    lineOpen = false;
  }

  void redraw(bool force) {
    std::chrono::nanoseconds now = clock();
    // A skipped draw keeps its values in the fields, and the next draw shows the latest ones.
    if (!force && now - lastDraw < kRedrawInterval) return;
    lastDraw = now;
    // Padding overwrites the rest of a longer line drawn before.
    std::fprintf(output, "\r%-100s", progressLine(statusText, done, total).c_str());
    std::fflush(output);
    lineOpen = true;
  }

  std::FILE* const output;
  std::FILE* const input;
  const MonotonicClock clock;
  std::string statusText;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::chrono::nanoseconds lastDraw{0};
  bool lineOpen = false;
};

}  // namespace

std::unique_ptr<ProgressUi> makeConsoleUi() { return makeConsoleUi(stderr, stdin, monotonicNow); }

std::unique_ptr<ProgressUi> makeConsoleUi(std::FILE* output, std::FILE* input, MonotonicClock clock) {
  return std::make_unique<ConsoleUi>(output, input, std::move(clock));
}

}  // namespace ulvenor::boot
