/*
 * Drives the life of an install through its state file: activating a pending version, rolling
 * back, cleaning up and refreshing the desktop integration. Each test writes a JSON state, creates
 * some of the folders it mentions, runs one operation and then compares the saved state, the
 * folders left and often the log. State and folders are set up separately, so a test can let them
 * disagree, and much of the behaviour checked here is about that. The small helpers split off the
 * "created" items, which differ by platform, so the rest can be compared exactly.
 */
#include "state/lifecycle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "platform/desktop_integration.h"
#include "platform/text.h"
#include "state/install_state.h"
#include "tests/unit/state_test_lifecycle.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;
using ::ulvenor::boot::testing::failureOf;

// A switch refreshes the desktop integration, which records its items in
// "created"; what those items are depends on the platform.
Json withoutCreated(const Layout& layout) {
  Json document = readState(layout)->document();
  document.erase("created");
  return document;
}

// Without a "created" entry this gives a null Json, which is what the tests expect when no switch
// took place.
Json createdItems(const Layout& layout) { return readState(layout)->document().value("created", Json()); }

// The expected items come from calling integrate with the same root, program and version, so the
// comparison holds whatever the platform creates.
Json integratedItems(const Layout& layout, const std::string& version) {
  return Json(integrate(layout.root, layout.bootstrapperExe(), version));
}

// A pending version needs a folder, a record under "versions" and no entry in "skippedVersions";
// each refused case breaks exactly one of these. A refusal clears "pending" but keeps the
// version's record. A switch moves the old current to "previous" and takes "components" from the
// new version's record, so core goes from 1 to 2.
TEST_F(LifecycleTest, ActivatePendingSwitchesOnlyToAUsableVersion) {
  struct Case {
    const char* name;
    const char* state;
    std::vector<std::string> versionDirs;
    std::string activated;
    const char* expectedState;
    std::string logged;
  } cases[] = {
      {"usable",
       R"({"current": "1.0", "pending": "2.0", "components": {"core": "1"},
           "versions": {"1.0": {"components": {"core": "1"}}, "2.0": {"components": {"core": "2"}}}})",
       {"1.0", "2.0"}, "2.0",
       R"({"current": "2.0", "previous": "1.0", "components": {"core": "2"},
           "versions": {"1.0": {"components": {"core": "1"}}, "2.0": {"components": {"core": "2"}}}})",
       "ulvenor: activated 2.0"},
      {"directory deleted",
       R"({"current": "1.0", "pending": "2.0", "versions": {"1.0": {}, "2.0": {}}})", {"1.0"}, "",
       R"({"current": "1.0", "versions": {"1.0": {}, "2.0": {}}})", "ulvenor: dropping unusable pending version 2.0"},
      {"no record",
       R"({"current": "1.0", "pending": "2.0", "versions": {"1.0": {}}})", {"1.0", "2.0"}, "",
       R"({"current": "1.0", "versions": {"1.0": {}}})", "ulvenor: dropping unusable pending version 2.0"},
      {"skipped",
       R"({"current": "1.0", "pending": "2.0", "skippedVersions": ["2.0"], "versions": {"1.0": {}, "2.0": {}}})",
       {"1.0", "2.0"}, "",
       R"({"current": "1.0", "skippedVersions": ["2.0"], "versions": {"1.0": {}, "2.0": {}}})",
       "ulvenor: dropping unusable pending version 2.0"},
      {"nothing pending", R"({"current": "1.0", "versions": {"1.0": {}}})", {"1.0"}, "",
       R"({"current": "1.0", "versions": {"1.0": {}}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These locals hide the fixture's own dir and layout, so that no case sees the state or
    // folders of the one before.
    testing::TempDir dir;
    Layout layout{dir.path()};
    installState(layout, c.state);
    for (const auto& version : c.versionDirs) fs::create_directories(layout.versionDir(version));
    LogCapture log;
    EXPECT_EQ(activatePending(layout), c.activated);
    const std::string logged = log.take();
    EXPECT_EQ(withoutCreated(layout), withBase(c.expectedState));
    EXPECT_EQ(createdItems(layout), c.activated.empty() ? Json() : integratedItems(layout, c.activated));
    // Searching for an empty string always succeeds, so the case without a message relies on the
    // next check instead.
    if (!c.logged.empty()) {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
    // This works both ways: a switch must be logged as activated, and a refusal must not be.
    EXPECT_EQ(logged.find("activated") != std::string::npos, !c.activated.empty()) << logged;
  }
}

TEST_F(LifecycleTest, ActivatePendingWithoutAnInstallFails) {
  EXPECT_EQ(failureOf([&] { activatePending(layout); }),
            "Ulvenor is not installed in " + pathToUtf8(layout.root));
}

TEST_F(LifecycleTest, RollbackSwapsAndSkipsTheAbandonedVersion) {
  // Here "pending" names the very version being left. The expected state has no "pending", so the
  // rollback has to clear it along with the swap.
  installState(layout, R"({"current": "1.1", "previous": "1.0", "pending": "1.1",
                           "versions": {"1.0": {"components": {"core": "1"}}, "1.1": {"components": {"core": "2"}}}})");
  makeVersionDirs({"1.0", "1.1"});
  LogCapture log;
  EXPECT_EQ(rollback(layout, "requested"), "1.0");
  EXPECT_NE(log.take().find("ulvenor: rolled back 1.1 -> 1.0: requested"), std::string::npos);
  // The top-level "components" did not exist before; the rollback fills it from the record of 1.0.
  const Json rolledBack = withBase(R"({"current": "1.0", "previous": "1.1", "skippedVersions": ["1.1"],
      "components": {"core": "1"},
      "versions": {"1.0": {"components": {"core": "1"}}, "1.1": {"components": {"core": "2"}}}})");
  EXPECT_EQ(withoutCreated(layout), rolledBack);
  EXPECT_EQ(createdItems(layout), integratedItems(layout, "1.0"));

  // A second rollback swaps back; the abandoned version stays skipped, once.
  EXPECT_EQ(rollback(layout, "requested"), "1.1");
  // Version 1.1 was in "skippedVersions" and was still accepted, so skipping bars a version from
  // activation but not from rollback.
  InstallState again = *readState(layout);
  EXPECT_EQ(again.current(), "1.1");
  EXPECT_EQ(again.textOr("previous", ""), "1.0");
  // The newly abandoned version is appended, so 1.1 from the first rollback comes before 1.0 from
  // the second.
  EXPECT_EQ(again.document()["skippedVersions"], Json::parse(R"(["1.1", "1.0"])"));
}

TEST_F(LifecycleTest, RollbackWithoutAUsablePreviousChangesNothing) {
  struct Case {
    const char* name;
    const char* state;
    std::vector<std::string> versionDirs;
  } cases[] = {
      {"no previous", R"({"current": "1.1", "versions": {"1.1": {}}})", {"1.1"}},
      {"previous directory missing", R"({"current": "1.1", "previous": "1.0", "versions": {"1.0": {}, "1.1": {}}})",
       {"1.1"}},
      {"previous without record", R"({"current": "1.1", "previous": "1.0", "versions": {"1.1": {}}})",
       {"1.0", "1.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Layout layout{dir.path()};
    installState(layout, c.state);
    for (const auto& version : c.versionDirs) fs::create_directories(layout.versionDir(version));
    // The raw text is kept so that even a rewrite with other formatting would show. Unlike an
    // unusable pending version, an unusable "previous" stays in the state.
    const std::string before = testing::readText(layout.stateFile());
    EXPECT_EQ(failureOf([&] { rollback(layout, "requested"); }),
              "there is no previous Ulvenor version to roll back to");
    EXPECT_EQ(testing::readText(layout.stateFile()), before);
  }
}

TEST_F(LifecycleTest, CleanupKeepsCurrentPreviousAndPendingOnly) {
  // Versions 2 and 3 are kept and both use core 2, while data 3 is used by version 3. That leaves
  // core 1, data 1 and old 9 without a user, which makes the three components in the expected log
  // line.
  installState(layout, R"({"current": "3", "previous": "2",
      "versions": {"1": {"components": {"core": "1", "data": "1"}},
                   "2": {"components": {"core": "2"}},
                   "3": {"components": {"core": "2", "data": "3"}}},
      "installedComponents": {"core": {"1": "h1", "2": "h2"}, "data": {"1": "d1", "3": "d3"},
                              "old": {"9": "o9"}}})");
  // The staging folder and the stray file below belong to no recorded version, so both must go
  // although the state says nothing about them.
  makeVersionDirs({"1", "2", "3", ".4.staging"});
  testing::writeText(layout.versionsDir() / "stray.txt", "x");
  for (const char* version : {"1", "2", "3"}) {
    testing::writeText(layout.storedManifestPath(version, "win-x86_64"), "{}");
  }
  for (const auto& [name, version] : std::vector<std::pair<const char*, const char*>>{
           {"core", "1"}, {"core", "2"}, {"data", "1"}, {"data", "3"}, {"old", "9"}}) {
    testing::writeText(layout.componentDir(name, version) / "file.bin", "bits");
  }
  // Neither this file nor the empty folder is a recorded build. Cleanup removes both but does not
  // count them among the removed components.
  testing::writeText(layout.componentsDir() / "core" / "leftover.tmp", "x");
  fs::create_directories(layout.componentsDir() / "empty");

  LogCapture log;
  cleanup(layout, "win-x86_64");
  const std::string logged = log.take();

  // The whole document is compared, without removing "created", so cleanup must not add
  // integration items either.
  EXPECT_EQ(readState(layout)->document(), withBase(R"({"current": "3", "previous": "2",
      "versions": {"2": {"components": {"core": "2"}}, "3": {"components": {"core": "2", "data": "3"}}},
      "installedComponents": {"core": {"2": "h2"}, "data": {"3": "d3"}}})"));
  EXPECT_EQ(entryNames(layout.versionsDir()), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(entryNames(layout.root / "manifests"),
            (std::vector<std::string>{"2-win-x86_64.json", "3-win-x86_64.json"}));
  EXPECT_EQ(entryNames(layout.componentsDir()), (std::vector<std::string>{"core", "data"}));
  EXPECT_EQ(entryNames(layout.componentsDir() / "core"), std::vector<std::string>{"2"});
  EXPECT_EQ(entryNames(layout.componentsDir() / "data"), std::vector<std::string>{"3"});
  EXPECT_NE(logged.find("ulvenor: removing old version 1"), std::string::npos) << logged;
  EXPECT_NE(logged.find("ulvenor: removed 3 unused components"), std::string::npos) << logged;
}

TEST_F(LifecycleTest, CleanupKeepsThePendingVersionAndIgnoresNamesWithoutRecords) {
  // "previous" names a version that has a folder but no record, so it protects nothing and the
  // folder is removed. Pending version 3 keeps its folder and, through its record, core 3.
  installState(layout, R"({"current": "2", "previous": "gone", "pending": "3",
      "versions": {"1": {}, "2": {}, "3": {"components": {"core": "3"}}},
      "installedComponents": {"core": {"3": "h3"}}})");
  makeVersionDirs({"1", "2", "3", "gone"});
  testing::writeText(layout.componentDir("core", "3") / "file.bin", "bits");
  cleanup(layout, "win-x86_64");
  EXPECT_EQ(readState(layout)->listVersions(), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(entryNames(layout.versionsDir()), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(entryNames(layout.componentsDir() / "core"), std::vector<std::string>{"3"});
}

TEST_F(LifecycleTest, CleanupRemovesAComponentFolderWithItsLastBuild) {
  installState(layout, R"({"current": "2", "versions": {"2": {"components": {"core": "2"}}},
      "installedComponents": {"core": {"2": "h2"}, "gui": {"1": "g1"}}})");
  makeVersionDirs({"2"});
  testing::writeText(layout.componentDir("core", "2") / "file.bin", "bits");
  // The nested folder makes sure that a build is removed with its whole tree, after which gui is
  // empty and goes too.
  testing::writeText(layout.componentDir("gui", "1") / "deep" / "file.bin", "bits");
  // A file lying directly in the components folder is removed when it has no bytes and kept when
  // it has content.
  testing::writeText(layout.componentsDir() / "zero-length", "");
  testing::writeText(layout.componentsDir() / "not-empty", "data");
  cleanup(layout, "win-x86_64");
  EXPECT_EQ(entryNames(layout.componentsDir()), (std::vector<std::string>{"core", "not-empty"}));
  // The "gui" key goes with its last build, so no empty object is left behind.
  EXPECT_EQ(readState(layout)->document()["installedComponents"], Json::parse(R"({"core": {"2": "h2"}})"));
}

TEST_F(LifecycleTest, CleanupWithoutDirectoriesOnlyForgetsRecords) {
  installState(layout, R"({"current": "2", "versions": {"1": {}, "2": {}}})");
  // No version folders were made, so this checks that missing folders do not stop the record of
  // version 1 from being dropped.
  cleanup(layout, "win-x86_64");
  EXPECT_EQ(readState(layout)->listVersions(), std::vector<std::string>{"2"});
}

TEST_F(LifecycleTest, RefreshIntegrationWithoutCurrentWritesNothing) {
  installState(layout, R"({"versions": {"1.0": {}}})");
  const std::string before = testing::readText(layout.stateFile());
  refreshIntegration(layout);
  EXPECT_EQ(testing::readText(layout.stateFile()), before);
  // Equal text alone would also pass if the same content had been saved again; the missing backup
  // is a second sign that nothing was written.
  EXPECT_FALSE(fs::exists(layout.stateBackup()));

  testing::TempDir empty;
  // A root that does not exist is accepted quietly, and the refresh must not create it.
  refreshIntegration(Layout{empty.path() / "missing"});
  EXPECT_FALSE(fs::exists(empty.path() / "missing"));
}

TEST_F(LifecycleTest, RefreshIntegrationTurnsFailuresIntoAWarning) {
  installState(layout, R"({"current": "1.0", "versions": {"1.0": {}}})");
  makeVersionDirs({"1.0"});
  // A directory where the state lock belongs makes recording the items fail.
  fs::create_directories(layout.stateLock());
  LogCapture log;
  // The call has to return normally, since an exception escaping here would fail the test.
  // Activation differs: without an install it reports an error to its caller.
  refreshIntegration(layout);
  // Only the start of the message is matched, because the reason after it can depend on the
  // system.
  EXPECT_NE(log.take().find("ulvenor: desktop integration failed: "), std::string::npos);
}

}  // namespace
}  // namespace ulvenor::boot
