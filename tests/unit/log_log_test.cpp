/*
 * Checks the log's text formats, its echo to standard error and its rotation by size. The format
 * tests compare plain strings, while the echo test switches the verbose flag that all log calls
 * share and so must switch it back. The rotation test works on real files in a temporary folder.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <chrono>

namespace ulvenor::boot {
namespace {

using namespace std::chrono;

TEST(Log, TimeStampsAreUtcWholeSeconds) {
  sys_days day = year{2026} / March / 7;
  EXPECT_EQ(formatLogTime(day + 9h + 5min + 2s + 900ms), "2026-03-07T09:05:02Z");
  // Before 1970 the second is still taken towards the past.
  sys_days early = year{1969} / December / 31;
  EXPECT_EQ(formatLogTime(early + 23h + 59min + 59s + 500ms), "1969-12-31T23:59:59Z");
  // One millisecond before 1970 is -1 ms, which rounds down to second -1; cutting towards zero
  // would give 1970-01-01T00:00:00Z.
  EXPECT_EQ(formatLogTime(sys_days{year{1970} / January / 1} - 1ms), "1969-12-31T23:59:59Z");
}

}  // namespace
}  // namespace ulvenor::boot

#include <filesystem>
#include <functional>
#include <string>

#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

// A line break inside the message stays as it is, and one more ends the line.
TEST(Log, LineFormat) {
  EXPECT_EQ(formatLogLine("2026-03-07T09:05:02Z", 4242, "warn", "two\nlines"),
            "2026-03-07T09:05:02Z [4242] warn: two\nlines\n");
}

TEST(Log, OnlyErrorsReachStandardErrorUnlessVerbose) {
  struct Case {
    bool verbose;
    std::function<void()> write;
    std::string echoed;
  };
  const Case cases[] = {
      {false, [] { logWarning("a warning"); }, ""},
      {false, [] { logMessage("info", "some news"); }, ""},
      {false, [] { logMessage("error", "a failure"); }, "ulvenor: a failure\n"},
      {true, [] { logWarning("a warning"); }, "ulvenor: a warning\n"},
      {true, [] { logMessage("info", "some news"); }, "ulvenor: some news\n"},
      {true, [] { logMessage("error", "a failure"); }, "ulvenor: a failure\n"},
  };
  for (const Case& c : cases) {
    setVerbose(c.verbose);
    ::testing::internal::CaptureStderr();
    c.write();
    const std::string echoed = ::testing::internal::GetCapturedStderr();
    // Reset before the check, so later tests in this process start quiet.
    setVerbose(false);
    EXPECT_EQ(echoed, c.echoed) << "verbose " << c.verbose;
  }
}

TEST(Log, RotatesOnlyPastOneMebibyte) {
  testing::TempDir dir;
  auto log = dir.path() / "bootstrapper.log";
  auto backup = dir.path() / "bootstrapper.log.1";
  // These 16 bytes must be gone in the end: the backup's size of 1048577 shows that the second
  // rotation replaced them.
  testing::writeText(backup, "older generation");
  testing::writeText(log, std::string(1 << 20, 'x'));
  rotateLog(log);
  EXPECT_EQ(std::filesystem::file_size(log), 1u << 20) << "exactly 1 MiB stays";
  // 1048577 bytes, one past the limit of 1048576.
  testing::writeText(log, std::string((1 << 20) + 1, 'y'));
  rotateLog(log);
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_EQ(std::filesystem::file_size(backup), (1u << 20) + 1) << "the older backup is replaced";
}

}  // namespace
}  // namespace ulvenor::boot
