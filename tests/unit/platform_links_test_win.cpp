/*
 * Checks on Windows that removeTree takes away directory links without emptying the directory they
 * lead to, and that entryKind tells a junction from a plain directory. The links come from shared
 * helpers whose result says whether a link was made, so a test skips what the system cannot do.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "platform/files.h"
#include "tests/unit/platform_test_links_win.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

using testing::createDirectorySymbolicLink;
using testing::createJunction;

TEST(RemoveTreeLinks, DirectoryLinksAreRemovedNotFollowed) {
  testing::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  testing::writeText(outside / "precious.txt", "keep me");
  const fs::path tree = dir.path() / "tree";
  testing::writeText(tree / "own.txt", "mine");

  std::vector<fs::path> links;
  if (createDirectorySymbolicLink(tree / "symbolic", outside)) links.push_back(tree / "symbolic");
  if (createJunction(tree / "junction", outside)) links.push_back(tree / "junction");
  // Wine reports success for symbolic links without creating one and has no junctions.
  if (links.empty()) GTEST_SKIP() << "this system creates neither directory symbolic links nor junctions";
  // Proves that the link really leads to the outside directory; otherwise the survival of
  // precious.txt would say nothing.
  ASSERT_TRUE(fs::exists(links.front() / "precious.txt"));

  const fs::path topLink = dir.path() / "top-link";
  // The symbolic link is tried only if the junction fails, and this part is passed over when
  // neither can be made.
  if (createJunction(topLink, outside) || createDirectorySymbolicLink(topLink, outside)) {
    EXPECT_TRUE(removeTree(topLink));
    EXPECT_EQ(GetFileAttributesW(topLink.c_str()), INVALID_FILE_ATTRIBUTES);
  }
  EXPECT_TRUE(removeTree(tree));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(testing::readText(outside / "precious.txt"), "keep me");
}

TEST(EntryKind, JunctionsAreLinks) {
  testing::TempDir dir;
  testing::writeText(dir.path() / "file", "x");
  fs::create_directory(dir.path() / "directory");
  EXPECT_EQ(entryKind(dir.path() / "file"), EntryKind::File);
  EXPECT_EQ(entryKind(dir.path() / "directory"), EntryKind::Directory);
  EXPECT_EQ(entryKind(dir.path() / "missing"), EntryKind::Missing);
  // The plain kinds are checked before this point, so they are covered even where the test ends as
  // skipped.
  if (!createJunction(dir.path() / "junction", dir.path() / "directory")) {
    GTEST_SKIP() << "this system cannot create junctions";
  }
  EXPECT_EQ(entryKind(dir.path() / "junction"), EntryKind::Link);
}

}  // namespace
}  // namespace ulvenor::boot
