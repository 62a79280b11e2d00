/*
 * Covers the Windows side of ensureInside: directory links that lead out of the root, the two
 * kinds of separator, and letter case. The link test needs a system that can really create
 * directory links and skips itself otherwise. The other tests need only plain directories.
 */
#include "platform/path_safety.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/text.h"
#include "tests/unit/release_test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

TEST(PathSafetyWin, LinkInsideRootPointingOutsideIsRejected) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(root);
  fs::create_directories(elsewhere);
  const fs::path link = root / "link";
  if (!CreateSymbolicLinkW(link.c_str(), elsewhere.c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "directory links unavailable: " << systemErrorText(GetLastError());
  }
  testing::writeText(elsewhere / "marker.txt", "m");
  // The marker was written through the real directory, so finding it through the link proves that
  // the link works. Without that, the target would truly lie inside the root and the check below
  // would fail for the wrong reason.
  if (GetFileAttributesW((link / "marker.txt").c_str()) == INVALID_FILE_ATTRIBUTES) {
    RemoveDirectoryW(link.c_str());
    GTEST_SKIP() << "this system reports directory links without making them";
  }
  const fs::path target = link / "app.exe";
  EXPECT_EQ(testing::failureOf([&] { ensureInside(root, target); }),
            "refusing to write outside the install directory: " + pathToUtf8(target));
  // Removes only the link; "elsewhere" and its marker stay.
  RemoveDirectoryW(link.c_str());
}

TEST(PathSafetyWin, ForwardSlashesAndTrailingSeparatorsAreAccepted) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "Ulvenor";
  fs::create_directories(root / "versions");
  std::wstring forward = (root / "versions").wstring();
  // Turns every separator of the native path into a forward slash, which Windows accepts equally.
  for (auto& c : forward) c = c == L'\\' ? L'/' : c;
  EXPECT_NO_THROW(ensureInside(root, fs::path(forward) / "1.0" / "app.exe"));
  EXPECT_NO_THROW(ensureInside(root.wstring() + L"\\", root / "a"));
}

TEST(PathSafetyWin, LetterCaseOfTheExistingPartDoesNotMatter) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "Ulvenor";
  fs::create_directories(root / "versions");
  // "versions" exists and "1.0" does not, so the path is compared partly by what is on disk and
  // partly by its text.
  EXPECT_NO_THROW(ensureInside(dir.path() / "ULVENOR", root / "versions" / "1.0" / "app.exe"));
  EXPECT_NO_THROW(ensureInside(root, dir.path() / "ulvenor" / "VERSIONS" / "x"));
  EXPECT_NE(testing::failureOf([&] { ensureInside(root, dir.path() / "Ulvenor2" / "x"); }), "");
}

}  // namespace
}  // namespace ulvenor::boot
