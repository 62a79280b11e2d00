// Replacing a bootstrapper that is running, as the system really locks it.
#include <gtest/gtest.h>

#include "engine/self_update.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::writeText;

// A copy of this test program, running until `release` appears.
class RunningCopy {
 public:
  // The copy must be complete before it is started. The child gets the path of the release file
  // and waits for it to appear.
  RunningCopy(const fs::path& program, const fs::path& release) : release_(release) {
    copyFile(ownExecutablePath(), program);
    ProcessSpec spec;
    spec.args = {"--child", "wait_for_file", pathToUtf8(release)};
    process_ = startProcess(program, spec);
  }
  // Creates the file the child waits for, then allows it up to 60 seconds to end. This runs before
  // the fixture deletes its folder, which would fail while the program there is still in use.
  ~RunningCopy() {
    writeText(release_, "");
    waitForExit(process_, 60000);
  }

 private:
  fs::path release_;
  ProcessHandle process_;
};

class ReplaceRunningBootstrapperTest : public ::testing::Test {
 protected:
  fs::path target() const { return dir_.path() / "Ulvenor.exe"; }
  fs::path fresh() const { return dir_.path() / "Ulvenor.new.exe"; }
  fs::path old() const { return dir_.path() / "Ulvenor.old.exe"; }
  fs::path release() const { return dir_.path() / "release"; }

  testing::TempDir dir_;
};

TEST_F(ReplaceRunningBootstrapperTest, ReplacesTheProgramWhileItRuns) {
  // The installed program is a running executable here: Windows refuses to delete or overwrite it
  // but lets it be renamed.
  RunningCopy running(target(), release());
  writeText(fresh(), "new program");

  replaceBootstrapper(target(), fresh(), old());

  EXPECT_EQ(readText(target()), "new program");
  // The size of this test program identifies the running copy at its new path.
  EXPECT_EQ(fs::file_size(old()), fs::file_size(ownExecutablePath()));
}

TEST_F(ReplaceRunningBootstrapperTest, MovesAsideBesideAnOlderCopyThatStillRuns) {
  // The old path itself is in use and cannot be cleared, which forces the name with the process
  // id.
  RunningCopy stillRunning(old(), release());
  writeText(target(), "installed program");
  writeText(fresh(), "new program");

  replaceBootstrapper(target(), fresh(), old());

  fs::path own = old();
  own += ".";
  own += std::to_string(currentProcessId());
  EXPECT_EQ(readText(target()), "new program");
  EXPECT_EQ(readText(own), "installed program");
  EXPECT_EQ(fs::file_size(old()), fs::file_size(ownExecutablePath()));
}

}  // namespace
}  // namespace ulvenor::boot
