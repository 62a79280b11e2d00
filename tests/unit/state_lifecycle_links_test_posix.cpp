/*
 * Puts symbolic links where cleanup, activation and rollback expect real folders, and checks that
 * none of them reaches through a link. The links lead to an outside folder with one known file, or
 * to a real version folder that has no record. Each test writes the state first, then places the
 * links, then runs the operation and looks at both sides.
 */
#include <gtest/gtest.h>

#include "state/lifecycle.h"
#include "tests/unit/state_test_lifecycle.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

class LifecycleLinks : public LifecycleTest {
 protected:
  void SetUp() override { testing::writeText(outside / "precious.txt", "keep me"); }
  // The base fixture's dir is constructed before this member, so it can be used in the
  // initializer.
  fs::path outside = dir.path() / "outside";
};

TEST_F(LifecycleLinks, CleanupRemovesLinksButNothingTheyPointAt) {
  // Version 1 is neither current, previous nor pending, and core 1 is used by no kept version, so
  // cleanup has a reason to remove both of the links that stand in for them.
  installState(layout, R"({"current": "2", "versions": {"1": {}, "2": {"components": {"core": "2"}}},
      "installedComponents": {"core": {"1": "h1", "2": "h2"}}})");
  makeVersionDirs({"2"});
  fs::create_directory_symlink(outside, layout.versionDir("1"));
  fs::create_symlink(outside / "precious.txt", layout.versionsDir() / "file-link");
  testing::writeText(layout.componentDir("core", "2") / "file.bin", "bits");
  fs::create_directory_symlink(outside, layout.componentDir("core", "1"));
  fs::create_directory_symlink(outside, layout.componentsDir() / "linked");

  cleanup(layout, "win-x86_64");

  EXPECT_EQ(entryNames(layout.versionsDir()), std::vector<std::string>{"2"});
  EXPECT_EQ(entryNames(layout.componentDir("core", "2").parent_path()), std::vector<std::string>{"2"});
  // A linked component folder is neither walked nor removed.
  EXPECT_TRUE(fs::is_symlink(layout.componentsDir() / "linked"));
  // The listing shows that nothing was deleted or added outside, and the text check shows that the
  // file was not emptied.
  EXPECT_EQ(entryNames(outside), std::vector<std::string>{"precious.txt"});
  EXPECT_EQ(testing::readText(outside / "precious.txt"), "keep me");
}

TEST_F(LifecycleLinks, CleanupDoesNotWalkLinkedVersionAndComponentFolders) {
  installState(layout, R"({"current": "2", "versions": {"2": {}}})");
  fs::create_directories(layout.root);
  fs::create_directory_symlink(outside, layout.versionsDir());
  fs::create_directory_symlink(outside, layout.componentsDir());
  // The file outside has no record, so a walk through either link would meet it as a stray entry.
  cleanup(layout, "win-x86_64");
  EXPECT_EQ(entryNames(outside), std::vector<std::string>{"precious.txt"});
}

TEST_F(LifecycleLinks, LinkedVersionDirectoryIsNotUsable) {
  installState(layout, R"({"current": "1", "previous": "0", "pending": "2", "versions": {"0": {}, "1": {}, "2": {}}})");
  // The folder "real" exists, so a check that follows links would accept versions 0 and 2. Both
  // have records too, which leaves the link as the only ground for refusing them.
  makeVersionDirs({"1", "real"});
  fs::create_directory_symlink(layout.versionDir("real"), layout.versionDir("2"));
  fs::create_directory_symlink(layout.versionDir("real"), layout.versionDir("0"));
  EXPECT_EQ(activatePending(layout), "");
  EXPECT_EQ(readState(layout)->textOr("pending", ""), "");
  EXPECT_EQ(testing::failureOf([&] { rollback(layout, "requested"); }),
            "there is no previous Ulvenor version to roll back to");
}

}  // namespace
}  // namespace ulvenor::boot
