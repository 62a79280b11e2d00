/*
 * Runs activation and then cleanup on an install whose old version, pending version and one
 * component build are links to an outside folder, and checks that the links go while the file
 * behind them stays.
 */
#include <gtest/gtest.h>

#include "state/lifecycle.h"
#include "tests/unit/platform_test_links_win.h"
#include "tests/unit/state_test_lifecycle.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

// The symbolic link is tried only when the junction fails, because Windows normally asks for a
// special privilege or developer mode for symbolic links but not for junctions.
bool createDirectoryLink(const fs::path& link, const fs::path& target) {
  return testing::createJunction(link, target) || testing::createDirectorySymbolicLink(link, target);
}

TEST_F(LifecycleTest, CleanupRemovesJunctionsButNothingTheyPointAt) {
  const fs::path outside = dir.path() / "outside";
  testing::writeText(outside / "precious.txt", "keep me");
  installState(layout, R"({"current": "2", "pending": "3", "versions": {"1": {}, "2": {}, "3": {}},
      "installedComponents": {"core": {"1": "h1"}}})");
  makeVersionDirs({"2"});
  fs::create_directories(layout.componentDir("core", "1").parent_path());
  if (!createDirectoryLink(layout.versionDir("1"), outside) ||
      !createDirectoryLink(layout.versionDir("3"), outside) ||
      !createDirectoryLink(layout.componentDir("core", "1"), outside)) {
    GTEST_SKIP() << "this system creates neither junctions nor directory symbolic links";
  }
  // A linked pending version is not usable.
  EXPECT_EQ(activatePending(layout), "");
  // Activation has dropped 3 from "pending", so cleanup finds both linked versions unused and
  // removes them.
  cleanup(layout, "win-x86_64");
  EXPECT_EQ(entryNames(layout.versionsDir()), std::vector<std::string>{"2"});
  // The link was the only build of core, so its parent folder goes as well.
  EXPECT_FALSE(fs::exists(layout.componentsDir() / "core"));
  EXPECT_EQ(testing::readText(outside / "precious.txt"), "keep me");
}

}  // namespace
}  // namespace ulvenor::boot
