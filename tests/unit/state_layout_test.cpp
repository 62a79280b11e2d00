/*
 * Builds layouts on the relative path "root" and compares the paths they return with literal ones,
 * so the expected values spell out the names used on disk. The checks run in both directions: from
 * a layout to its paths, and from a bare file name back to whether the layout owns it or which
 * version it stores. No test here creates a file or folder.
 */
#include "state/layout.h"

#include <gtest/gtest.h>

#include <utility>

#include "app/options.h"
#include "platform/text.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

TEST(Layout, NamesBelowTheRoot) {
  Layout layout{fs::path("root")};
  EXPECT_EQ(layout.storedManifestPath("2.4.1", "win-x86_64"), fs::path("root") / "manifests" / "2.4.1-win-x86_64.json");
  EXPECT_EQ(layout.componentDir("qt", "6.5"), fs::path("root") / "components" / "qt" / "6.5");
  EXPECT_EQ(layout.objectsDir(), fs::path("root") / "cache" / "objects");
  EXPECT_EQ(layout.cancelFile(), fs::path("root") / "cache" / "cancel");
  EXPECT_EQ(layout.bootstrapperLog(), fs::path("root") / "logs" / "bootstrapper.log");
  // The staging name comes from the version folder's own path, so versions/2.4.1 gives
  // versions/.2.4.1.staging in the same parent folder.
  EXPECT_EQ(stagingPathFor(layout.versionDir("2.4.1")), fs::path("root") / "versions" / ".2.4.1.staging");
}

TEST(Layout, TransientNamesBesideTheirFiles) {
  const Layout layout{fs::path("root")};
  const fs::path file = layout.versionDir("2.4.1") / "app.dll";
  const std::pair<fs::path, fs::path> cases[] = {
      {layout.stateFileTemporary(), fs::path("root") / "install.json.tmp"},
      {layout.updateStateTemporary(), fs::path("root") / "update-state.json.tmp"},
      {layout.stateFileDamaged(), fs::path("root") / "install.json.damaged"},
      {layout.stateBackupDamaged(), fs::path("root") / "install.json.bak.damaged"},
      {layout.bootstrapperCopy(), fs::path("root") / "Ulvenor.exe.copy"},
      {layout.bootstrapperBackup(), fs::path("root") / "Ulvenor.exe.bak"},
      {layout.bootstrapperNew(), fs::path("root") / "Ulvenor.new.exe"},
      {layout.bootstrapperOld(), fs::path("root") / "Ulvenor.old.exe"},
      {processAsidePathFor(layout.bootstrapperOld(), 4120), fs::path("root") / "Ulvenor.old.exe.4120"},
      {repairTemporaryFor(file), layout.versionDir("2.4.1") / "app.dll.ulvenor-repair"},
  };
  // Whole paths are compared, so a right name in the wrong folder fails too. Most suffixes follow
  // the full name, extension included, but "new" and "old" go before ".exe".
  for (const auto& [built, expected] : cases) EXPECT_EQ(built, expected);
}

// Every name the layout gives directly under the root is one of its entries,
// in any letter case; anything else, near misses included, is not.
TEST(Layout, EntryNamesAreTheLayoutsOwn) {
  const Layout layout{fs::path("root")};
  // The list is written out by hand, so a new name directly under the root is covered only once it
  // is added here.
  const fs::path own[] = {layout.stateFile(),          layout.stateBackup(),        layout.stateFileTemporary(),
                          layout.stateFileDamaged(),   layout.stateBackupDamaged(), layout.stateLock(),
                          layout.workLock(),           layout.updateStateFile(),    layout.updateStateTemporary(),
                          layout.versionsDir(),        layout.componentsDir(),      layout.manifestsDir(),
                          layout.cacheDir(),           layout.logsDir(),            layout.bootstrapperExe(),
                          layout.bootstrapperCopy(),   layout.bootstrapperBackup(), layout.bootstrapperNew(),
                          layout.bootstrapperOld(),    processAsidePathFor(layout.bootstrapperOld(), 77),
                          processAsidePathFor(layout.bootstrapperBackup(), 9)};
  for (const fs::path& path : own) {
    EXPECT_EQ(path.parent_path(), layout.root) << path;
    EXPECT_TRUE(isLayoutEntryName(path.filename())) << path;
  }
  EXPECT_TRUE(isLayoutEntryName("ULVENOR.OLD.EXE.12"));
  EXPECT_TRUE(isLayoutEntryName("Install.JSON"));
  // A process suffix must be digits up to the end and at least one of them, which rules out
  // "Ulvenor.old.exe." and "Ulvenor.old.exe.12a". The new and copy names take no such suffix at
  // all.
  for (const char* foreign : {"notes.txt", "Ulvenor.old.exe.", "Ulvenor.old.exe.12a", "Ulvenor.exe.copy.1",
                              "install.json.bak.tmp", "versions2", "ulvenor.new.exe.5"}) {
    EXPECT_FALSE(isLayoutEntryName(foreign)) << foreign;
  }
}

TEST(Layout, StoredManifestNamesGiveTheirVersion) {
  const Layout layout{fs::path("root")};
  EXPECT_EQ(storedManifestVersion(layout.storedManifestPath("2.4.1", "win-x86_64").filename(), "win-x86_64"), "2.4.1");
  // "-win-x86_64.json" has the right ending but leaves an empty version, which must give nullopt
  // and not an empty string.
  for (const char* other : {"2.4.1-linux-x86_64.json", "-win-x86_64.json", "2.4.1-win-x86_64.json.tmp", "notes"}) {
    EXPECT_EQ(storedManifestVersion(other, "win-x86_64"), std::nullopt) << other;
  }
}

TEST(Layout, NonAsciiVersionRoundTripsAsUtf8) {
  // The escapes are the UTF-8 bytes of an accented e on either side of a plain t. On Windows,
  // where paths are wide, a conversion through the local code page could change them.
  const std::string version = "2.0-\xc3\xa9t\xc3\xa9";
  Layout layout{fs::path("root")};
  EXPECT_EQ(pathToUtf8(layout.versionDir(version).filename()), version);
}

TEST(Layout, RelativeRootBecomesAbsolute) {
  Options options;
  options.root = "inst";
  EXPECT_EQ(resolveRoot(options.root), fs::current_path() / "inst");
}

}  // namespace
}  // namespace ulvenor::boot
