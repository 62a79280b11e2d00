/*
 * Checks that removing a tree deletes symbolic links themselves and never what they point to,
 * whether a link lies inside the tree, is the path given or leads nowhere.
 */
#include <gtest/gtest.h>

#include "platform/files.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

TEST(RemoveTreeLinks, SymbolicLinksAreRemovedNotFollowed) {
  testing::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  testing::writeText(outside / "precious.txt", "keep me");
  const fs::path tree = dir.path() / "tree";
  testing::writeText(tree / "own.txt", "mine");
  fs::create_directory_symlink(outside, tree / "to-dir");
  fs::create_symlink(outside / "precious.txt", tree / "to-file");
  fs::create_directory_symlink(outside, dir.path() / "top-link");

  EXPECT_TRUE(removeTree(tree));
  // symlink_status looks at the entry itself; a plain exists() follows links.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(removeTree(dir.path() / "top-link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "top-link")));
  // Three links led here, so following any of them would have deleted this file.
  EXPECT_EQ(testing::readText(outside / "precious.txt"), "keep me");
}

TEST(RemoveTreeLinks, DanglingLinkIsRemoved) {
  testing::TempDir dir;
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  EXPECT_TRUE(removeTree(dir.path() / "dangling"));
  // A plain exists() would be false for a dangling link even if it were still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "dangling")));
}

}  // namespace
}  // namespace ulvenor::boot
