/*
 * Checks the exact bytes the console UI writes and how it reads answers. ConsoleCapture gives the
 * UI two files in place of the terminal and a clock that stands still until advance() moves it;
 * take() returns only what is new, so each step of a test can be compared alone. Expected progress
 * lines go through drawn(), which adds the carriage return and the padding. The last test covers
 * the null UI.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/files.h"
#include "tests/unit/test_support.h"
#include "ui/console_ui.h"
#include "ui/null_ui.h"

namespace ulvenor::boot {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Console output captured in a file, with a clock the test moves by hand.
class ConsoleCapture {
 public:
  explicit ConsoleCapture(std::string_view input = "") {
    testing::writeText(dir_.path() / "input", input);
    // Binary mode keeps Windows from writing each line feed as two characters, which would break
    // the exact comparisons.
    output_ = openFile(dir_.path() / "output", "w+b");
    input_ = openFile(dir_.path() / "input", "rb");
    ui_ = makeConsoleUi(output_.get(), input_.get(), [this] { return now_; });
  }

  ProgressUi& ui() { return *ui_; }
  void advance(nanoseconds step) { now_ += step; }
  // Everything written since the last call.
  std::string take() {
    // The file is read back by its path, which shows only what has left the stream's buffer.
    std::fflush(output_.get());
    std::string all = testing::readText(dir_.path() / "output");
    std::string fresh = all.substr(taken_);
    taken_ = all.size();
    return fresh;
  }

 private:
  // Members are destroyed from the bottom up: the UI goes first, while its files are still open
  // for the line end it may write, then the files close, and the directory goes last.
  testing::TempDir dir_;
  FilePtr output_;
  FilePtr input_;
  nanoseconds now_ = std::chrono::seconds(1000);
  std::unique_ptr<ProgressUi> ui_;
  std::size_t taken_ = 0;
};

std::string drawn(const std::string& line) {
  std::string padded = line;
  // The padding wipes the rest of a longer line drawn before. "  Done" has 6 characters and gets
  // 94 spaces; a line of 100 or more gets none.
  if (padded.size() < 100) padded.append(100 - padded.size(), ' ');
  return "\r" + padded;
}

// The bar has 24 cells: 12 of 36 MB fills 24 * 12 / 36 = 8 and shows 33%, rounded down. With a
// total of 0 there is no share to show, so bar, percentage and sizes are left out.
TEST(ConsoleUi, ProgressLineShowsStatusBarPercentAndSizes) {
  constexpr std::uint64_t kMiB = 1048576;
  struct Case {
    std::uint64_t done, total;
    std::string line;
  } cases[] = {
      {0, 0, "  Downloading update"},
      {5, 0, "  Downloading update"},
      {12 * kMiB, 36 * kMiB, "  Downloading update  [########----------------] 33%  12 MB / 36 MB"},
      {36 * kMiB, 36 * kMiB, "  Downloading update  [########################] 100%  36 MB / 36 MB"},
      {0, 2048, "  Downloading update  [------------------------] 0%  0 KB / 2 KB"},
      // A count beyond the total never overflows the bar.
      {4096, 2048, "  Downloading update  [########################] 200%  4 KB / 2 KB"},
  };
  for (const Case& c : cases) {
    ConsoleCapture console;
    console.ui().setStatus("Downloading update");
    console.take();
    console.advance(milliseconds(200));
    console.ui().setProgress(c.done, c.total);
    EXPECT_EQ(console.take(), drawn(c.line)) << c.done << " / " << c.total;
  }
}

TEST(ConsoleUi, LongLineIsNotCut) {
  ConsoleCapture console;
  std::string status(150, 'x');
  console.ui().setStatus(status);
  EXPECT_EQ(console.take(), "\r  " + status);
}

// In time from the first draw: the status at 50 ms draws and restarts the wait, the counts at 100
// and 249 ms draw nothing, and the one at 250 ms draws. Sizes round up, so a single byte shows as
// 1 KB.
TEST(ConsoleUi, StatusDrawsAtOnceWhileByteCountsWait200Milliseconds) {
  ConsoleCapture console;
  console.ui().setProgress(1, 4);
  EXPECT_EQ(console.take(), drawn("    [######------------------] 25%  1 KB / 1 KB"));

  console.advance(milliseconds(50));
  console.ui().setStatus("Installing files");
  EXPECT_EQ(console.take(), drawn("  Installing files  [######------------------] 25%  1 KB / 1 KB"));

  console.advance(milliseconds(50));
  console.ui().setProgress(2, 4);
  EXPECT_EQ(console.take(), "");

  console.advance(milliseconds(149));
  console.ui().setProgress(3, 4);
  EXPECT_EQ(console.take(), "");

  console.advance(milliseconds(1));  // 200 ms after the status line
  console.ui().setProgress(4, 4);
  EXPECT_EQ(console.take(), drawn("  Installing files  [########################] 100%  1 KB / 1 KB"));
}

TEST(ConsoleUi, MessagesStartOnAFreshLine) {
  ConsoleCapture console;
  console.ui().begin("Installing Ulvenor");
  EXPECT_EQ(console.take(), "Installing Ulvenor\n");

  console.ui().setStatus("Preparing");
  console.ui().showError("disk full");
  EXPECT_EQ(console.take(), drawn("  Preparing") + "\nerror: disk full\n");

  console.ui().showError("again");
  EXPECT_EQ(console.take(), "error: again\n");

  console.ui().setStatus("Preparing");
  console.ui().begin("Repairing Ulvenor");
  EXPECT_EQ(console.take(), drawn("  Preparing") + "\nRepairing Ulvenor\n");

  console.ui().setStatus("Done");
  console.ui().finish();
  EXPECT_EQ(console.take(), drawn("  Done") + "\n");
  console.ui().finish();
  EXPECT_EQ(console.take(), "");
  EXPECT_FALSE(console.ui().isCancelled());
}

// Input is not trimmed, so " y" means no, and so does the end of input. The question starts with a
// line feed because the status line is still open.
TEST(ConsoleUi, ConfirmAcceptsOnlyYes) {
  struct Case {
    const char* input;
    bool answer;
  } cases[] = {
      {"\n", false},  {"", false},     {"yes\n", true}, {"Y\n", true}, {"y\n", true},
      {"y", true},    {"ja\n", false}, {" y\n", false}, {"no\n", false},
  };
  for (const Case& c : cases) {
    ConsoleCapture console(c.input);
    console.ui().setStatus("Preparing");
    console.take();
    EXPECT_EQ(console.ui().confirm("Remove Ulvenor?"), c.answer) << '"' << c.input << '"';
    EXPECT_EQ(console.take(), "\nRemove Ulvenor? [y/N] ");
  }
}

TEST(ConsoleUi, ConfirmReadsOneShortLinePerQuestion) {
  // 15 characters fill the first read; the rest of the line answers the second.
  ConsoleCapture console("nnnnnnnnnnnnnnnyes\n");
  EXPECT_FALSE(console.ui().confirm("First?"));
  EXPECT_TRUE(console.ui().confirm("Second?"));
}

TEST(ConsoleUi, DestroyingTheUiEndsAnOpenLine) {
  testing::TempDir dir;
  {
    FilePtr output = openFile(dir.path() / "output", "wb");
    // Declared after the file, the UI is destroyed before it and can still write; closing the file
    // then flushes the line end before it is read back.
    auto ui = makeConsoleUi(output.get(), stdin, [] { return nanoseconds(std::chrono::seconds(5)); });
    ui->setStatus("Preparing");
  }
  EXPECT_EQ(testing::readText(dir.path() / "output"), drawn("  Preparing") + "\n");
}

TEST(NullUi, AnswersWithItsFixedAnswerAndReportsErrors) {
  for (bool answer : {false, true}) {
    auto ui = makeNullUi(answer);
    ::testing::internal::CaptureStderr();
    ui->begin("Uninstalling Ulvenor");
    ui->setStatus("Removing files");
    ui->setProgress(1, 2);
    EXPECT_EQ(ui->confirm("Remove Ulvenor?"), answer);
    EXPECT_EQ(ui->confirm("Really?"), answer);
    EXPECT_FALSE(ui->isCancelled());
    ui->showError("in use");
    ui->finish();
    // The exact match also shows that status, progress and questions put nothing on stderr.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: in use\n");
  }
}

}  // namespace
}  // namespace ulvenor::boot
