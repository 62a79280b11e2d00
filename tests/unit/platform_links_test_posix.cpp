/*
 * Shows that on POSIX removeTree deletes a symbolic link itself and leaves its target alone, and
 * that entryKind names a link as a link even when the target does not exist. The tests build small
 * trees in a TempDir, act on them once and then look at which entries are left.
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
  // This link is handed to removeTree as the root, while the two above are met inside the tree.
  fs::create_directory_symlink(outside, dir.path() / "top-link");

  EXPECT_TRUE(removeTree(tree));
  // fs::exists on the bare path follows links, so a leftover dangling link would look removed;
  // symlink_status asks about the entry itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(removeTree(dir.path() / "top-link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "top-link")));
  EXPECT_EQ(testing::readText(outside / "precious.txt"), "keep me");
}

TEST(RemoveTreeLinks, DanglingLinkIsRemoved) {
  testing::TempDir dir;
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  EXPECT_TRUE(removeTree(dir.path() / "dangling"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "dangling")));
}

TEST(EntryKind, LinksAreReportedAsLinksWhateverTheyPointAt) {
  testing::TempDir dir;
  testing::writeText(dir.path() / "file", "x");
  fs::create_directory(dir.path() / "directory");
  fs::create_directory_symlink(dir.path() / "directory", dir.path() / "directory-link");
  fs::create_symlink(dir.path() / "file", dir.path() / "file-link");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");

  // "dangling" is an entry without a target and counts as a Link, while "missing" has no entry at
  // all.
  const std::pair<const char*, EntryKind> cases[] = {
      {"file", EntryKind::File},          {"directory", EntryKind::Directory}, {"directory-link", EntryKind::Link},
      {"file-link", EntryKind::Link},     {"dangling", EntryKind::Link},       {"missing", EntryKind::Missing},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(entryKind(dir.path() / name), kind) << name;
}

}  // namespace
}  // namespace ulvenor::boot
