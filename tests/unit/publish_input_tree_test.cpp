/*
 * Lists small folders built on disk through scanInputTree and checks the order, sizes and
 * executable flags of the entries, then the messages of the errors it throws for an oversized file
 * and a missing folder.
 */
#include <gtest/gtest.h>

#include "tests/unit/test_support.h"
#include "tools/publish/input_tree.h"

namespace ulvenor::boot::publish {
namespace {
namespace fs = std::filesystem;
using boot::testing::TempDir;
using boot::testing::failureOf;
using boot::testing::writeText;

TEST(PublishInputTree, ListsFilesSortedWithSizesAndExecutableSuffixes) {
  TempDir dir;
  writeText(dir.path() / "app" / "bin" / "Tool.EXE", "tool");
  writeText(dir.path() / "app" / "lib" / "core.dll", "core!");
  writeText(dir.path() / "app" / "readme.txt", "");
  // A folder without files gives no entry, so the count below stays at 3.
  fs::create_directories(dir.path() / "app" / "empty");
  auto files = scanInputTree(dir.path() / "app", "application");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, "bin/Tool.EXE");
  // The suffix is matched whatever its case: ".EXE" counts as well as ".dll".
  EXPECT_TRUE(files[0].executable);
  EXPECT_EQ(files[1].path, "lib/core.dll");
  EXPECT_EQ(files[1].size, 5u);
  EXPECT_TRUE(files[1].executable);
  EXPECT_EQ(files[2].path, "readme.txt");
  EXPECT_EQ(files[2].size, 0u);
}

TEST(PublishInputTree, RefusesFilesOverSixteenGibibytes) {
  TempDir dir;
  writeText(dir.path() / "app" / "small", "x");
  fs::resize_file(dir.path() / "app" / "small", kLargestFile);  // sparse
  // The limit is inclusive: a file of exactly kLargestFile bytes is listed, and one byte more is
  // refused.
  EXPECT_EQ(scanInputTree(dir.path() / "app", "application").at(0).size, kLargestFile);
  fs::resize_file(dir.path() / "app" / "small", kLargestFile + 1);
  EXPECT_EQ(failureOf([&] { scanInputTree(dir.path() / "app", "application"); }),
            "application file \"small\" is larger than 16 GiB");
}

TEST(PublishInputTree, MissingFolderIsAClearError) {
  TempDir dir;
  // Only part of the message is compared, so the rest of its wording may change.
  EXPECT_NE(failureOf([&] { scanInputTree(dir.path() / "nothing", "application"); })
                .find("is not a readable directory"),
            std::string::npos);
}

}  // namespace
}  // namespace ulvenor::boot::publish
