/*
 * Checks that storing a manifest does not follow a symbolic link out of the install root.
 */
#include "state/stored_manifest.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/text.h"
#include "tests/unit/release_test_support.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

TEST(StoredManifestPosix, LinkedManifestsFolderLeadingOutsideIsNotWrittenThrough) {
  testing::TempDir dir;
  const Layout layout{dir.path() / "root"};
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(layout.root);
  fs::create_directories(elsewhere);
  // The link itself lies inside the root, so the manifest path looks like an inner one by name;
  // only resolving the link shows that it leads elsewhere.
  fs::create_directory_symlink(elsewhere, layout.root / "manifests");
  const std::string signedText = testing::signWithDevKey(testing::releaseFixture("manifest.json"));

  EXPECT_EQ(testing::failureOf([&] { storeManifest(layout, "win-x86_64", signedText, "2.4.1"); }),
            "refusing to write outside the install directory: " +
                pathToUtf8(layout.storedManifestPath("2.4.1", "win-x86_64")));
  // The refusal must leave nothing behind the link, not even a temporary file.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace ulvenor::boot
