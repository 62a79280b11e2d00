/*
 * Checks two cases of the file helpers that depend on Windows rules: replacing a file that someone
 * has open, and removing entries with the read-only attribute. Both set up the obstacle through
 * the Windows API directly and then call the portable helper.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/files.h"
#include "platform/scoped_handle_win.h"
#include "platform/text.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

TEST(WriteFileAtomic, TargetOpenWithoutDeleteSharingKeepsItsContent) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "install.json";
  testing::writeText(target, "old");
  // Sharing only reads means that nobody may delete or replace the file while this handle is open,
  // so the final move of the atomic write must fail.
  UniqueHandle reader = adoptHandle(CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(reader);
  try {
    writeFileAtomic(target, "new");
    ADD_FAILURE() << "replaced a file that is open without delete sharing";
  } catch (const SystemError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("cannot move ", 0), 0u) << error.what();
    EXPECT_NE(std::string(error.what()).find(pathToUtf8(target)), std::string::npos) << error.what();
  }
  reader.reset();
  EXPECT_EQ(testing::readText(target), "old");
}

TEST(RemoveTree, ReadOnlyAttributesAreCleared) {
  testing::TempDir dir;
  const fs::path tree = dir.path() / "tree";
  testing::writeText(tree / "sub" / "file.txt", "x");
  SetFileAttributesW((tree / "sub" / "file.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  SetFileAttributesW((tree / "sub").c_str(), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
  // Makes sure the obstacle is in place before the removal is tested.
  ASSERT_NE(GetFileAttributesW((tree / "sub" / "file.txt").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_TRUE(removeTree(tree));
  // This result means the path can no longer be found.
  EXPECT_EQ(GetFileAttributesW(tree.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace ulvenor::boot
