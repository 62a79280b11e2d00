/*
 * Runs child processes and checks how watchStart() judges them: ended with code zero or still
 * running at the limit is clean, another exit code is failed, and a wait that cannot be done is
 * unknown.
 */
#include "engine/watch_start.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/text.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kLongEnough = 60000;

// The children "exit_with" and "wait_for_file" of the process tests.
ProcessHandle startChild(std::vector<std::string> args) {
  ProcessSpec spec;
  // The test program starts itself again, and this first argument makes it act as a child.
  spec.args = {"--child"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return startProcess(ownExecutablePath(), spec);
}

TEST(WatchStart, EndedProcessesAreCleanOnlyWithExitCodeZero) {
  const struct {
    const char* code;
    StartOutcome outcome;
    std::uint32_t exitCode;
  } cases[] = {{"0", StartOutcome::Clean, 0}, {"3", StartOutcome::Failed, 3}, {"255", StartOutcome::Failed, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ProcessHandle app = startChild({"exit_with", c.code});
    WatchedStart watched = watchStart(app, kLongEnough);
    EXPECT_EQ(watched.outcome, c.outcome);
    EXPECT_EQ(watched.exitCode, c.exitCode);
    EXPECT_EQ(watched.failure, "");
  }
}

TEST(WatchStart, StillRunningAtTheEndIsClean) {
  testing::TempDir dir;
  const fs::path signal = dir.path() / "go";
  ProcessHandle app = startChild({"wait_for_file", pathToUtf8(signal)});
  // The file does not exist yet, so the child must still be waiting when the zero limit runs out.
  EXPECT_EQ(watchStart(app, 0).outcome, StartOutcome::Clean);
  // Releases the child, so the second watch on the same handle sees it end.
  testing::writeText(signal, "");
  EXPECT_EQ(watchStart(app, kLongEnough).outcome, StartOutcome::Clean);
}

TEST(WatchStart, AFailedWaitIsNeitherCleanNorFailed) {
  ProcessHandle none;
  WatchedStart watched = watchStart(none, kLongEnough);
  EXPECT_EQ(watched.outcome, StartOutcome::Unknown);
  EXPECT_EQ(watched.failure, "cannot wait for Ulvenor: invalid process handle");
}

}  // namespace
}  // namespace ulvenor::boot
