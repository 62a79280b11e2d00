/*
 * Makes the manifests folder itself a link and checks that cleanup still removes old version 1 but
 * leaves its manifest behind the link.
 */
#include <gtest/gtest.h>

#include "state/lifecycle.h"
#include "tests/unit/state_test_lifecycle.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

TEST_F(LifecycleTest, CleanupKeepsManifestsThatALinkedManifestsFolderLeadsTo) {
  const fs::path outside = dir.path() / "outside";
  // This is version 1's stored manifest name, so a cleanup that followed the link would delete it.
  testing::writeText(outside / "1-win-x86_64.json", "keep me");
  installState(layout, R"({"current": "2", "versions": {"1": {}, "2": {}}})");
  makeVersionDirs({"1", "2"});
  fs::create_directory_symlink(outside, layout.root / "manifests");

  cleanup(layout, "win-x86_64");

  EXPECT_EQ(entryNames(layout.versionsDir()), std::vector<std::string>{"2"});
  EXPECT_EQ(testing::readText(outside / "1-win-x86_64.json"), "keep me");
}

}  // namespace
}  // namespace ulvenor::boot
