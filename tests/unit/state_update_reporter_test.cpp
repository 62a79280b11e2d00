/*
 * Exercises the reporter that publishes an update's progress as a JSON file and passes it on to an
 * optional UI. The fixture steps the clock by hand, so the limits on file writes and on looking
 * for the cancel file are tested without sleeping. Phase changes are written at once, while byte
 * counts may be held back. Cancellation flows the other way: a progress report asks the UI or
 * looks for the cancel file, then trips the attached token. recordingFailure wraps the work itself
 * and decides by exception type what ends up in the file.
 */
#include "state/update_reporter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "platform/files.h"
#include "platform/process.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Records what the reporter forwards; cancels when asked to.
class RecordingUi final : public ProgressUi {
 public:
  void begin(std::string_view) override {}
  void setStatus(std::string_view text) override { calls.push_back("status " + std::string(text)); }
  void setProgress(std::uint64_t done, std::uint64_t total) override {
    calls.push_back("progress " + std::to_string(done) + "/" + std::to_string(total));
  }
  bool isCancelled() override { return cancelled; }
  bool confirm(std::string_view) override { return false; }
  void showError(std::string_view) override {}
  void finish() override {}

  // Status and progress calls in order of arrival, kept as text so that one comparison checks both
  // order and content.
  std::vector<std::string> calls;
  // Read through isCancelled(), so a test can flip it between two reports.
  bool cancelled = false;
};

class UpdateReporterTest : public ::testing::Test {
 protected:
  // The lambda reads the fixture's now at each call, so advancing now also moves the clock of a
  // reporter that already exists.
  UpdateReporter reporter(ProgressUi* ui = nullptr) { return UpdateReporter(layout, ui, [this] { return now; }); }
  // Reads the disk anew each time, so an expectation sees what was written and not what the
  // reporter still holds in memory.
  Json file() { return Json::parse(testing::readText(layout.updateStateFile())); }

  // Must stay declared before layout, whose initialiser calls dir.path(); members are initialised
  // in declaration order.
  testing::TempDir dir;
  Layout layout{dir.path() / "root"};
  nanoseconds now = std::chrono::seconds(1000);
};

TEST_F(UpdateReporterTest, MissingOrUnusableFileReadsAsIdle) {
  const Json idle = Json::parse(R"({"state": "idle"})");
  EXPECT_EQ(readUpdateState(layout), idle);
  // The contents are an array instead of an object, a document cut short, an empty file, and a
  // valid object whose padding alone pushes it over kProgressFileLimit. The last one would read as
  // ready if size were not considered.
  for (std::string content : {std::string("[1]"), std::string("{\"state\":"), std::string(""),
                              "{\"state\": \"ready\", \"pad\": \"" + std::string(kProgressFileLimit, 'x') + "\"}"}) {
    testing::writeText(layout.updateStateFile(), content);
    EXPECT_EQ(readUpdateState(layout), idle) << content.substr(0, 20);
  }
  testing::writeText(layout.updateStateFile(), R"({"state": "ready", "latest": "2.0"})");
  EXPECT_EQ(readUpdateState(layout), Json::parse(R"({"state": "ready", "latest": "2.0"})"));
}

TEST_F(UpdateReporterTest, WritesCompactSortedDocumentsKeepingEarlierMembers) {
  const std::string earlier = R"({"state": "error", "error": "old failure", "latest": "1.9", "zz": {"keep": 1}})";
  testing::writeText(layout.updateStateFile(), earlier);
  UpdateReporter updates = reporter();
  EXPECT_EQ(testing::readText(layout.updateStateFile()), earlier);  // not written before the first report
  updates.setVersions("stable", "1.9", "2.0");
  updates.setState("checking", "");

  std::string text = testing::readText(layout.updateStateFile());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  Json written = Json::parse(text);
  // Parsing and dumping gives the same text back only if it was compact and its members were
  // already in the order Json dumps them.
  EXPECT_EQ(text, written.dump() + "\n");
  EXPECT_EQ(written["state"], "checking");
  EXPECT_EQ(written["error"], "");
  EXPECT_EQ(written["pid"], currentProcessId());
  EXPECT_EQ(written["channel"], "stable");
  EXPECT_EQ(written["current"], "1.9");
  EXPECT_EQ(written["latest"], "2.0");
  EXPECT_EQ(written["done"], 0);
  EXPECT_EQ(written["total"], 0);
  // A member the reporter has no value for is carried over from the earlier file, while the old
  // error and latest are replaced.
  EXPECT_EQ(written["zz"], Json::parse(R"({"keep": 1})"));
  EXPECT_TRUE(written["updated"].is_number_unsigned());
  EXPECT_GT(written["updated"].get<std::uint64_t>(), 1700000000u);
}

TEST_F(UpdateReporterTest, OnlyDownloadingKeepsTheByteCounts) {
  for (const char* phase : {"downloading", "staging", "checking", "ready", "up-to-date", "available", "idle"}) {
    // Each round starts a new reporter with counts of 10/40, so the phase change that follows has
    // something to keep or to reset to 0/0.
    UpdateReporter updates = reporter();
    updates.progress(10, 40);
    updates.setState(phase, "");
    bool kept = std::string(phase) == "downloading";
    EXPECT_EQ(file()["done"], kept ? 10 : 0) << phase;
    EXPECT_EQ(file()["total"], kept ? 40 : 0) << phase;
    EXPECT_EQ(file()["state"], phase);
  }
}

TEST_F(UpdateReporterTest, ByteCountsAreWrittenAtMostEvery250Milliseconds) {
  UpdateReporter updates = reporter();
  updates.progress(1, 100);  // long after the (never) last write
  EXPECT_EQ(file()["done"], 1);
  now += milliseconds(100);
  updates.progress(2, 100);
  EXPECT_EQ(file()["done"], 1);
  // Now 100 + 149 = 249 ms after the write of 1. The report skipped at 100 ms must not restart the
  // interval, or the 4 at 250 ms would be only 150 ms old and held back too.
  now += milliseconds(149);
  updates.progress(3, 100);
  EXPECT_EQ(file()["done"], 1);
  now += milliseconds(1);  // exactly 250 ms after the first
  updates.progress(4, 100);
  EXPECT_EQ(file()["done"], 4);
  now += milliseconds(10);
  updates.progress(5, 100);
  EXPECT_EQ(file()["done"], 4);
  updates.setState("downloading", "");  // phase changes are never held back
  // The 5 held back before was kept in memory and goes out with the phase change.
  EXPECT_EQ(file()["done"], 5);
  now += milliseconds(10);
  updates.progress(6, 100);
  EXPECT_EQ(file()["done"], 5);
  // Passing true writes regardless of the interval, here only 10 ms after the last write.
  updates.write(true);
  EXPECT_EQ(file()["done"], 6);
}

TEST_F(UpdateReporterTest, FailureEndsWithItsMessage) {
  UpdateReporter updates = reporter();
  updates.setState("downloading", "Downloading update");
  updates.fail("error", "HTTP 503 for https://example.test/x");
  EXPECT_EQ(file()["state"], "error");
  EXPECT_EQ(file()["error"], "HTTP 503 for https://example.test/x");
  // An empty message replaces the earlier one, so no stale error text stays beside the new state.
  updates.fail("cancelled", "");
  EXPECT_EQ(file()["state"], "cancelled");
  EXPECT_EQ(file()["error"], "");
}

TEST_F(UpdateReporterTest, RecordingFailureLeavesAnotherProcessesWorkDescribed) {
  // What the running update wrote; a second one refused by the work lock must not overwrite it.
  UpdateReporter running = reporter();
  running.setState("staging", "Installing files");
  UpdateReporter refused = reporter();
  EXPECT_THROW(recordingFailure(refused, []() -> int { throw WorkBusy(); }), WorkBusy);
  EXPECT_EQ(file()["state"], "staging");

  // The same reporter does write for an ordinary Error, so the exception type makes the
  // difference. The exception still reaches the caller after being recorded.
  EXPECT_THROW(recordingFailure(refused, []() -> int { throw Error("disk full"); }), Error);
  EXPECT_EQ(file()["state"], "error");
  EXPECT_EQ(file()["error"], "disk full");
  // When nothing is thrown, the callable's result is handed through.
  EXPECT_EQ(recordingFailure(refused, [] { return 7; }), 7);
}

// The hand-over to a replaced bootstrapper is no failure: it passes every
// failure handler on its way out and leaves the progress file as it was.
TEST_F(UpdateReporterTest, RecordingFailurePassesARelaunchOnUnrecorded) {
  UpdateReporter updates = reporter();
  updates.setState("checking", "Checking for updates");
  bool handledAsFailure = false;
  EXPECT_THROW(
      {
        try {
          recordingFailure(updates, []() -> int { throw Relaunch(); });
        } catch (const std::exception&) {
          // Reached only if what comes out derives from std::exception. Relaunch must not, or a
          // general handler like this one would stop it on the way.
          handledAsFailure = true;
        }
      },
      Relaunch);
  EXPECT_FALSE(handledAsFailure);
  EXPECT_EQ(file()["state"], "checking");
}

TEST_F(UpdateReporterTest, ForwardsStatusAndBytesToTheUi) {
  RecordingUi ui;
  UpdateReporter updates = reporter(&ui);
  updates.setState("checking", "Checking for updates");
  // An empty text changes the phase without a status call, which is why the expected list has none
  // before "progress 5/10".
  updates.setState("downloading", "");
  updates.progress(5, 10);
  updates.progress(10, 10);  // throttled for the file, not for the UI
  updates.setState("staging", "Installing files");
  EXPECT_EQ(ui.calls, (std::vector<std::string>{"status Checking for updates", "progress 5/10", "progress 10/10",
                                                 "status Installing files"}));
}

TEST_F(UpdateReporterTest, CancelRequestsReachTheAttachedToken) {
  // Without a token nothing is cancelled, whatever is asked.
  {
    RecordingUi ui;
    ui.cancelled = true;
    testing::writeText(layout.cancelFile(), "");
    UpdateReporter updates = reporter(&ui);
    updates.progress(1, 2);
    // The blocks share one directory, so a file left here would cancel the next block at its first
    // report.
    std::filesystem::remove(layout.cancelFile());
  }
  // The UI asks: no cancel file needed.
  {
    RecordingUi ui;
    CancelToken token;
    UpdateReporter updates = reporter(&ui);
    // This has to be a named object: a temporary would be destroyed at the end of the statement,
    // before the first report.
    const UpdateReporter::CancelAttachment attached(updates, token);
    updates.progress(1, 2);
    EXPECT_FALSE(token.isCancelled());
    ui.cancelled = true;
    updates.progress(2, 2);
    EXPECT_TRUE(token.isCancelled());
  }
  // No UI: the cancel file created during a download counts at the next report.
  for (bool withUi : {false, true}) {
    RecordingUi ui;
    CancelToken token;
    UpdateReporter updates = reporter(withUi ? &ui : nullptr);
    const UpdateReporter::CancelAttachment attached(updates, token);
    updates.progress(1, 2);
    EXPECT_FALSE(token.isCancelled());
    // Creating the file changes nothing by itself; the token is set by the report that finds it.
    testing::writeText(layout.cancelFile(), "");
    EXPECT_FALSE(token.isCancelled());
    updates.setState("staging", "");  // phases do not look at the file
    EXPECT_FALSE(token.isCancelled());
    // The clock has not moved since the first report, so this one looks for the file only because
    // setState began a new phase.
    updates.progress(2, 2);
    EXPECT_TRUE(token.isCancelled()) << withUi;
    std::filesystem::remove(layout.cancelFile());
  }
}

// Reports after each small file of a build would otherwise ask the disk for
// the file each time; the first report of a phase always looks.
TEST_F(UpdateReporterTest, TheCancelFileIsLookedForAtMostEveryTenthOfASecondInAPhase) {
  CancelToken token;
  UpdateReporter updates = reporter();
  const UpdateReporter::CancelAttachment attached(updates, token);
  // Looks, finds nothing and starts the 100 ms interval.
  updates.progress(1, 3);
  testing::writeText(layout.cancelFile(), "");
  // At 99 ms the file exists but is not looked for yet; one millisecond later, at exactly 100, it
  // is.
  now += milliseconds(99);
  updates.progress(2, 3);
  EXPECT_FALSE(token.isCancelled());
  now += milliseconds(1);
  updates.progress(3, 3);
  EXPECT_TRUE(token.isCancelled());
}

TEST_F(UpdateReporterTest, UnwritableFileOnlyLogsWarnings) {
  // A directory where the file should be makes every write fail.
  std::filesystem::create_directories(layout.updateStateFile());
  setVerbose(true);
  ::testing::internal::CaptureStderr();
  {
    UpdateReporter updates = reporter();
    // An exception from any of these reports would fail the test: an unwritable progress file
    // costs a warning, not the update.
    updates.setState("checking", "");
    updates.progress(1, 2);
    updates.fail("error", "boom");
  }
  std::string logged = ::testing::internal::GetCapturedStderr();
  setVerbose(false);
  EXPECT_NE(logged.find("cannot write update state: "), std::string::npos) << logged;
  // The directory is still there, so it was not deleted to make room for the file.
  EXPECT_TRUE(std::filesystem::is_directory(layout.updateStateFile()));
}

TEST_F(UpdateReporterTest, AFailedWriteLeavesNoTemporaryFileBehind) {
  std::filesystem::create_directories(layout.updateStateFile());
  // New content goes to a .tmp file beside the target first, and that file must not outlive a
  // failed write.
  reporter().setState("checking", "");
  std::filesystem::path temporary = layout.updateStateFile();
  temporary += ".tmp";
  EXPECT_FALSE(std::filesystem::exists(temporary));
}

}  // namespace
}  // namespace ulvenor::boot
