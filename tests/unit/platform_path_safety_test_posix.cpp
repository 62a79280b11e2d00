/*
 * Checks on POSIX that ensureInside judges paths by where their symbolic links lead, for the
 * target as well as for the root.
 */
#include "platform/path_safety.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/text.h"
#include "tests/unit/release_test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

TEST(PathSafetyPosix, LinkInsideRootPointingOutsideIsRejected) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(root);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, root / "link");
  // By its text this path lies below the root; only resolving "link" shows that it leads
  // elsewhere. app.exe itself does not exist.
  const fs::path target = root / "link" / "app.exe";
  EXPECT_EQ(testing::failureOf([&] { ensureInside(root, target); }),
            "refusing to write outside the install directory: " + pathToUtf8(target));
}

TEST(PathSafetyPosix, RootReachedThroughALinkStillContainsItsFiles) {
  testing::TempDir dir;
  const fs::path real = dir.path() / "real";
  fs::create_directories(real / "versions");
  fs::create_directory_symlink(real, dir.path() / "alias");
  // The alias is used once as the root and once in the target, so both sides must be resolved
  // before they are compared.
  EXPECT_NO_THROW(ensureInside(dir.path() / "alias", real / "versions" / "1.0"));
  EXPECT_NO_THROW(ensureInside(real, dir.path() / "alias" / "versions"));
}

}  // namespace
}  // namespace ulvenor::boot
