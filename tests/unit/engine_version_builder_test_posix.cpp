#include "engine/version_builder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/cancel_token.h"
#include "platform/text.h"
#include "state/layout.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

// A link where a version folder goes, pointing at someone else's folder: the
// build must neither empty that folder nor write into it.
TEST(BuildDirectoryPosix, LinkAtTheTargetLeadingOutsideIsRefusedAndLeftAlone) {
  testing::TempDir dir;
  const Layout layout{dir.path() / "root"};
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(layout.versionsDir());
  fs::create_directories(elsewhere);
  testing::writeText(elsewhere / "mine.txt", "not the installer's");
  const fs::path target = layout.versionDir("1.1");
  fs::create_directory_symlink(elsewhere, target);
  CancelToken cancel;

  EXPECT_EQ(testing::failureOf([&] { buildDirectory(layout.root, {}, target, layout.objectsDir(), cancel); }),
            "refusing to write outside the install directory: " + pathToUtf8(target));
  EXPECT_EQ(testing::readText(elsewhere / "mine.txt"), "not the installer's");
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_FALSE(fs::exists(layout.versionsDir() / ".1.1.staging"));
}

}  // namespace
}  // namespace ulvenor::boot
