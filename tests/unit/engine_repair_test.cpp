/*
 * Damages an installed tree in one way per test, runs the repair and checks the files, the
 * recorded state and the requests made. RepairTest supplies an install of version 1.0 with
 * component runtime 6.5, three files in all, and a fake server with its objects. A repair takes
 * the manifest from disk or, failing that, from the server, finds the broken files, rebuilds them
 * from local bytes, cached objects or downloads, and brings the state up to date. The refusal and
 * cancel tests also check that nothing was changed.
 */
#include "engine/repair.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/error.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "release/digest.h"
#include "release/file_entry.h"
#include "state/stored_manifest.h"
#include "tests/unit/engine_test_repair.h"
#include "tests/unit/release_test_support.h"
#include "transfer/object_cache.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;
using testing::failureOf;
using testing::RepairTest;

// Looks through the whole tree, since a temporary file sits beside the file it is meant to
// replace. Any name containing the marker counts, whatever precedes or follows it.
bool anyRepairLeftovers(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().find(".ulvenor-repair") != std::string::npos) return true;
  }
  return false;
}

TEST_F(RepairTest, IntactInstallIsOnlyReadAndGainsItsStateRecords) {
  // Only the records go; the files stay whole. The repair has to restore both records from the
  // manifest without rewriting a file.
  mutateState(layout_, [](InstallState& state) {
    state.forgetInstalledComponent("runtime", "6.5");
    state.forgetVersion("1.0");
  });
  const RepairResult result = runRepair();
  // app.exe and readme.txt of the version, and core.dll of the component.
  EXPECT_EQ(result.checked, 3u);
  EXPECT_EQ(result.repaired, 0u);
  EXPECT_EQ(result.downloadBytes, 0u);
  // The stored manifest is enough, so an intact install can be checked without a server.
  EXPECT_TRUE(server_.requests().empty());

  const InstallState state = readState(layout_).value();
  EXPECT_EQ(state.installedComponentHash("runtime", "6.5"), release_.parsed().components[0].hash);
  const auto record = state.versionRecord("1.0");
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->healthy);
  EXPECT_EQ(record->launchAttempts, 0u);
  EXPECT_EQ(record->components.at("runtime"), "6.5");
  EXPECT_EQ(record->launch, Json({{"executable", "bin/app.exe"}}));
  EXPECT_EQ(readUpdateState(layout_)["state"], "idle");
}

TEST_F(RepairTest, ExistingVersionRecordIsLeftAsItIs) {
  mutateState(layout_, [](InstallState& state) {
    VersionRecord record = *state.versionRecord("1.0");
    // A newly made record has 0 attempts, so a 2 that survives shows the record was not replaced.
    record.launchAttempts = 2;
    state.setVersionRecord("1.0", record);
  });
  runRepair();
  EXPECT_EQ(readState(layout_)->versionRecord("1.0")->launchAttempts, 2u);
}

TEST_F(RepairTest, RebuildsDeletedAndChangedFilesFromInstalledBytesAndTheServer) {
  fs::remove(corePath());
  std::string app = testing::readText(appPath());
  // The size stays the same, so only the digest can reveal the change.
  app.back() ^= 1;
  testing::writeText(appPath(), app);

  const RepairResult result = runRepair();
  EXPECT_EQ(result.checked, 3u);
  EXPECT_EQ(result.repaired, 2u);
  // The shared chunk, listed for both files, still sits at the start of
  // app.exe; the changed chunk and core.dll's own tail come from the server.
  EXPECT_EQ(result.downloadBytes, 24u + 4u);
  EXPECT_EQ(server_.requestCount(objectUrl(shared_)), 0u);
  EXPECT_EQ(server_.requestCount(objectUrl(tail_)), 1u);
  EXPECT_EQ(server_.requestCount(objectUrl("app!")), 1u);
  EXPECT_EQ(server_.requestCount(manifestUrl()), 0u);

  const ReleaseManifest manifest = release_.parsed();
  EXPECT_TRUE(fileHasDigest(appPath(), manifest.files[0].size, manifest.files[0].sha256));
  EXPECT_TRUE(fileHasDigest(corePath(), manifest.components[0].files[0].size, manifest.components[0].files[0].sha256));
  // The object cache is removed once the repair has succeeded.
  EXPECT_FALSE(fs::exists(layout_.objectsDir()));
  EXPECT_FALSE(anyRepairLeftovers(layout_.root));
}

TEST_F(RepairTest, MissingStoredManifestIsFetchedByVersionAndStored) {
  const fs::path stored = layout_.storedManifestPath("1.0", testing::kTestPlatform);
  // With no stored manifest the repair can only ask the server for the installed version, here
  // 1.0, and it keeps the signed text byte for byte.
  fs::remove(stored);
  fs::remove(appPath());
  const RepairResult result = runRepair();
  EXPECT_EQ(result.repaired, 1u);
  EXPECT_EQ(server_.requestCount(manifestUrl()), 1u);
  EXPECT_EQ(testing::readText(stored), release_.signedText());
  EXPECT_TRUE(fileHasDigest(appPath(), release_.parsed().files[0].size, release_.parsed().files[0].sha256));
}

TEST_F(RepairTest, UnusableStoredManifestAndNoServerFailsWithoutChanges) {
  // This is valid JSON but no signed manifest, so the repair turns to the server, and the server's
  // 503 becomes the reported failure.
  testing::writeText(layout_.storedManifestPath("1.0", testing::kTestPlatform), "{}");
  testing::FakeResponse unavailable;
  unavailable.status = 503;
  server_.script(manifestUrl(), {unavailable});
  fs::remove(appPath());
  EXPECT_EQ(failureOf([&] { runRepair(); }), "HTTP 503 for " + manifestUrl());
  // Without a manifest nothing says what the file should hold, so it stays missing.
  EXPECT_FALSE(fs::exists(appPath()));
}

// A cancel request belongs to the operation that was running when it was
// made: one left from earlier must not stop every later repair.
TEST_F(RepairTest, LeftoverCancelRequestIsDroppedAndTheRepairRuns) {
  writeFileAtomic(layout_.cancelFile(), "cancel\n");
  fs::remove(appPath());
  EXPECT_EQ(runRepair().repaired, 1u);
  EXPECT_TRUE(fs::exists(appPath()));
  EXPECT_FALSE(fs::exists(layout_.cancelFile()));
}

// Makes a cancel request, as --cancel does, when the repair starts to check files.
class CancelWhenCheckingFiles final : public ProgressUi {
 public:
  explicit CancelWhenCheckingFiles(const Layout& layout) : layout_(layout) {}
  void begin(std::string_view) override {}
  // Tied to the exact status text: if the repair words it differently, no request is made and the
  // test fails because the repair completes.
  void setStatus(std::string_view text) override {
    if (text == "Checking files") writeFileAtomic(layout_.cancelFile(), "cancel\n");
  }
  void setProgress(std::uint64_t, std::uint64_t) override {}
  // Answers false throughout, so the cancellation can only come from the cancel file.
  bool isCancelled() override { return false; }
  bool confirm(std::string_view) override { return true; }
  void showError(std::string_view) override {}
  void finish() override {}

 private:
  // Held by reference, so the layout must outlive this object.
  const Layout& layout_;
};

TEST_F(RepairTest, CancelRequestMadeDuringTheRepairStopsItBeforeAnyChange) {
  CancelWhenCheckingFiles ui(layout_);
  UpdateReporter reporter(layout_, &ui);
  // Gives the repair a state record to restore as well as a file, so the checks below can show
  // that neither was touched.
  mutateState(layout_, [](InstallState& state) { state.forgetInstalledComponent("runtime", "6.5"); });
  fs::remove(appPath());
  // Calls repair directly because it needs the reporter tied to this ui.
  EXPECT_TRUE(testing::throwsExactly<Cancelled>([&] {
    repair(layout_, testing::kRepairServer, testing::kTestPlatform, reporter, cancel_,
           [this] { return server_.makeSession(); });
  }));
  EXPECT_FALSE(fs::exists(appPath()));
  EXPECT_TRUE(readState(layout_)->installedComponentHash("runtime", "6.5").empty());
  EXPECT_EQ(readUpdateState(layout_)["state"], "cancelled");
}

TEST_F(RepairTest, RefusesWhileAnotherProcessHoldsTheWorkLock) {
  // The lock lasts as long as this value, to the end of the test. It keeps out the repair even
  // though both run in one process.
  const auto held = tryLockFile(layout_.workLock());
  ASSERT_TRUE(held.has_value());
  fs::remove(appPath());
  EXPECT_EQ(failureOf([&] { runRepair(); }), "another Ulvenor update or repair is already running");
  EXPECT_FALSE(fs::exists(appPath()));
}

TEST_F(RepairTest, RootWithoutCurrentVersionIsNotInstalled) {
  // The files stay on disk; without a current version in the state the root still counts as not
  // installed.
  mutateState(layout_, [](InstallState& state) { state.setOrErase("current", ""); });
  EXPECT_EQ(failureOf([&] { runRepair(); }), "Ulvenor is not installed in " + layout_.root.string());
}

TEST_F(RepairTest, FindBrokenKeepsItemOrderAndReportsEveryByte) {
  const ReleaseManifest manifest = release_.parsed();
  const FileEntry& app = manifest.files[0];
  const FileEntry& readme = manifest.files[1];
  // Seven bytes like the right text "read me", so the size matches and only the digest differs.
  testing::writeText(layout_.versionDir("1.0") / "readme.txt", "read ME");
  fs::remove(appPath());
  // In order: changed content, a missing file, a file checked against another file's entry, and
  // another missing file. The first and third share a path and must both be reported.
  const std::vector<RepairItem> items = {{readme, layout_.versionDir("1.0") / "readme.txt"},
                                         {readme, layout_.versionDir("1.0") / "missing.txt"},
                                         {app, layout_.versionDir("1.0") / "readme.txt"},
                                         {app, appPath()}};
  const std::vector<RepairItem> broken = findBroken(items, reporter_, cancel_);
  ASSERT_EQ(broken.size(), 4u);
  // Comparing index by index proves the order, which the count of 4 alone would not.
  for (std::size_t i = 0; i < broken.size(); ++i) EXPECT_EQ(broken[i].path, items[i].path);

  // A single intact item still gets its full byte count reported.
  testing::writeText(layout_.versionDir("1.0") / "readme.txt", "read me");
  EXPECT_TRUE(findBroken({{readme, layout_.versionDir("1.0") / "readme.txt"}}, reporter_, cancel_).empty());
  EXPECT_EQ(reporter_.document()["done"], readme.size);
  EXPECT_EQ(reporter_.document()["total"], readme.size);
}

TEST_F(RepairTest, ADamagedObjectInTheCacheIsFetchedAgainOnce) {
  fs::remove(layout_.versionDir("1.0") / "readme.txt");
  // Left by an earlier run; the object's name no longer fits its bytes.
  testing::writeText(objectPath(layout_.objectsDir(), sha256Hex("read me")), "read ME");
  const RepairResult result = runRepair();
  EXPECT_EQ(result.repaired, 1u);
  EXPECT_EQ(testing::readText(layout_.versionDir("1.0") / "readme.txt"), "read me");
  EXPECT_EQ(server_.requestCount(objectUrl("read me")), 1u);
}

TEST_F(RepairTest, BothStateFilesUnreadableAreRebuiltFromTheVersionsOnDisk) {
  // The first text is not JSON at all; the second parses but is an array where an object is
  // needed. Both copies must count as unreadable before a rebuild starts.
  testing::writeText(layout_.stateFile(), "{broken");
  testing::writeText(layout_.stateBackup(), "[]");
  // The channel name survives only here, and the rebuilt state takes it from this file.
  testing::writeText(layout_.updateStateFile(), "{\"channel\": \"canary\", \"state\": \"idle\"}");
  // Another version whose files are no longer whole does not count.
  const testing::TestRelease older{"0.9", {{"bin/app.exe", "old app", {}}}, {}};
  storeManifest(layout_, testing::kTestPlatform, older.signedText(), "0.9");
  // Version 0.9 has a valid stored manifest, but its file no longer matches it.
  testing::writeText(layout_.versionDir("0.9") / "bin" / "app.exe", "old app, edited");
  fs::remove(corePath());  // a component is the repair's to rebuild, as usual

  const RepairResult result = runRepair();
  EXPECT_EQ(result.checked, 3u);
  EXPECT_EQ(result.repaired, 1u);
  EXPECT_EQ(testing::readText(corePath()), shared_ + tail_);
  const InstallState state = readState(layout_).value();
  EXPECT_EQ(state.current(), "1.0");
  // Had 0.9 been accepted, it would be listed here too.
  EXPECT_EQ(state.listVersions(), std::vector<std::string>{"1.0"});
  EXPECT_EQ(state.textOr("channel", ""), "canary");
  EXPECT_EQ(state.textOr("platform", ""), testing::kTestPlatform);
  EXPECT_EQ(state.installedComponentHash("runtime", "6.5"), release_.parsed().components[0].hash);
  EXPECT_EQ(state.versionRecord("1.0")->launch, Json({{"executable", "bin/app.exe"}}));
  // The unreadable files are kept under new names with their bytes unchanged.
  EXPECT_EQ(testing::readText(layout_.root / "install.json.damaged"), "{broken");
  EXPECT_EQ(testing::readText(layout_.root / "install.json.bak.damaged"), "[]");
}

TEST_F(RepairTest, BothStateFilesUnreadableAndNoIntactVersionSaysHowToReinstall) {
  testing::writeText(layout_.stateFile(), "{broken");
  testing::writeText(layout_.stateBackup(), "[]");
  // Without its manifest version 1.0 cannot be shown to be intact, even though its files are.
  fs::remove(layout_.storedManifestPath("1.0", testing::kTestPlatform));
  EXPECT_EQ(failureOf([&] { runRepair(); }),
            "install.json is unreadable and no intact Ulvenor version was found in " + pathToUtf8(layout_.root) +
                " to rebuild it from; install Ulvenor again with --install (the damaged files are kept as "
                "install.json.damaged)");
  // The damaged file has been moved away, so reading the state finds none instead of failing on it
  // again.
  EXPECT_FALSE(fs::exists(layout_.stateFile()));
  EXPECT_FALSE(readState(layout_).has_value());  // an install can start afresh
  EXPECT_EQ(testing::readText(layout_.root / "install.json.damaged"), "{broken");
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace ulvenor::boot
