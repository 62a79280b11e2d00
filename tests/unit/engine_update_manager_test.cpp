/*
 * Publishes real signed releases into a temporary tree, serves them from a fake HTTP server and
 * runs UpdateManager's check, stage and requireBootstrapper against them. Results are judged by
 * what ends up on disk, by install.json and the progress state, and by the requests the server
 * saw. A test normally calls install() to write the state, publish() to offer a release, and then
 * manager() for each operation. Cancellation, a held lock, a damaged cache, a failed self-update
 * and a concurrent writer are each brought about on purpose to see what survives.
 */
#include "engine/update_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/error.h"
#include "base/version.h"
#include "engine/self_update.h"
#include "log/log.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "release/digest.h"
#include "release/envelope.h"
#include "state/install_state.h"
#include "tests/unit/engine_test_support.h"
#include "tests/unit/release_test_support.h"
#include "tests/unit/test_support.h"
#include "tests/unit/transfer_test_http_session.h"
#include "transfer/object_cache.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::failureOf;
using testing::readText;
using testing::throwsExactly;
using testing::writeText;

const std::string kServer = testing::kTestServer;
const std::string kPlatform = testing::kTestPlatform;
using Files = testing::ReleaseFiles;
using testing::RecordingUi;

// Files of distinct content, each small enough to be one object.
Files releaseFiles(const std::string& version) {
  // Version 1.1.0 gives "program 1.1.0" with 13 bytes and "readme of 1.1.0" with 15, so
  // totalSize() is 28.
  return {{"app.exe", "program " + version}, {"data/readme.txt", "readme of " + version}};
}

// Equals the expected download only because the files share no content and nothing is cached yet.
std::uint64_t totalSize(const Files& files) {
  std::uint64_t total = 0;
  for (const auto& [path, content] : files) total += content.size();
  return total;
}

class UpdateManagerTest : public ::testing::Test {
 protected:
  // Publishing again adds to the same tree and serves all of it anew, so the channel then offers
  // the later version. The adjust hook can change the request just before it is published.
  void publish(const std::string& version, const Files& files,
               const std::function<void(publish::ReleaseRequest&)>& adjust = {}) {
    testing::publishAndServe(tree(), dir_.path() / "inputs", server_, version, files, adjust);
  }

  // Writes install.json only; no version directory is created, not even for current. An empty
  // argument leaves its key out. The bootstrapper version 1.0.3 is the value that later tests
  // expect to stay or to be replaced.
  void install(const std::string& current, const std::string& pending = "") {
    InstallState state = newState("stable", kPlatform);
    state.setOrErase("current", current);
    state.setOrErase("pending", pending);
    state.setOrErase("bootstrapperVersion", "1.0.3");
    writeState(state, layout_);
  }

  // Each call builds a new manager, so two operations in a test share only what is on disk, the
  // server and the arguments passed to them.
  UpdateManager manager() {
    return UpdateManager(layout_, kServer, kPlatform, [this] { return server_.makeSession(); });
  }

  // Reads the file afresh on each call. It dereferences the result unchecked, so install() must
  // have run first.
  InstallState state() const { return *readState(layout_); }
  // Reads what the reporter left on disk, or an empty string if no state was recorded.
  std::string progressState() const { return readUpdateState(layout_).value("state", ""); }

  fs::path tree() const { return dir_.path() / "tree"; }

  testing::TempDir dir_;
  Layout layout_{dir_.path() / "root"};
  FakeHttpServer server_;
  CancelToken cancel_;
};

TEST_F(UpdateManagerTest, CheckReportsWhatTheChannelOffers) {
  struct Case {
    const char* current;
    const char* pending;
    const char* offered;
    bool available;
    const char* reported;
  };
  // A release that is already pending counts as "ready", not as available, and has nothing to
  // download. Only the third row has bytes to fetch: 28 for version 1.1.0.
  const Case cases[] = {
      {"1.0.0", "", "1.0.0", false, "up-to-date"},
      {"1.0.0", "1.1.0", "1.1.0", false, "ready"},
      {"1.0.0", "", "1.1.0", true, "available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " / " + c.pending + " / " + c.offered);
    // Both the tree and the root go, so that no release, channel sequence or state from the
    // previous row affects this one.
    removeTree(tree());
    removeTree(layout_.root);
    install(c.current, c.pending);
    publish(c.offered, releaseFiles(c.offered));
    UpdateReporter reporter(layout_, nullptr);

    UpdateCheck result = manager().check(reporter, cancel_);

    EXPECT_EQ(result.channel, "stable");
    EXPECT_EQ(result.current, c.current);
    EXPECT_EQ(result.pending, c.pending);
    EXPECT_EQ(result.latest, c.offered);
    EXPECT_EQ(result.available, c.available);
    EXPECT_EQ(result.downloadBytes, c.available ? totalSize(releaseFiles(c.offered)) : 0u);
    EXPECT_EQ(progressState(), c.reported);
    EXPECT_EQ(readUpdateState(layout_).value("latest", ""), c.offered);
    // A check is not read-only: it records its time and the sequence of the channel file it
    // accepted.
    EXPECT_GT(state().unsignedOr("lastCheck", 0), 0u);
    EXPECT_GT(state().channelSequence("stable"), 0u);
    // Nothing may be built by a check, even when a release is available.
    EXPECT_FALSE(fs::exists(layout_.versionDir(c.offered)));
  }
}

TEST_F(UpdateManagerTest, StageRecordsTheReleaseAsPendingOrCurrent) {
  struct Case {
    StageMode mode;
    const char* current;
    const char* reported;
  };
  // Update keeps the running version and leaves the new one pending. Install starts without a
  // current version, so the release becomes current at once.
  for (const Case& c : {Case{StageMode::Update, "1.0.0", "ready"}, Case{StageMode::Install, "", "up-to-date"}}) {
    SCOPED_TRACE(c.reported);
    removeTree(tree());
    removeTree(layout_.root);
    install(c.current);
    publish("1.1.0", releaseFiles("1.1.0"));
    // Set beforehand so that the later assertion shows that staging clears it.
    mutateState(layout_, [](InstallState& s) { s.setChannelChanged(true); });
    UpdateReporter reporter(layout_, nullptr);

    EXPECT_EQ(manager().stage(reporter, cancel_, c.mode), "1.1.0");

    InstallState after = state();
    if (c.mode == StageMode::Update) {
      EXPECT_EQ(after.textOr("pending", ""), "1.1.0");
      EXPECT_EQ(after.current(), "1.0.0");
    } else {
      EXPECT_EQ(after.current(), "1.1.0");
      EXPECT_FALSE(after.document().contains("pending"));
      // With no version before it, there is nothing to record as previous.
      EXPECT_FALSE(after.document().contains("previous"));
    }
    ASSERT_TRUE(after.versionRecord("1.1.0"));
    // Staging alone does not prove that a version works, so its record starts out as not healthy.
    EXPECT_FALSE(after.versionRecord("1.1.0")->healthy);
    EXPECT_EQ(after.versionRecord("1.1.0")->launch.value("executable", ""), "app.exe");
    // The fallback is true, so an absent flag would fail here as well.
    EXPECT_FALSE(after.flagOr("channelChanged", true));
    EXPECT_GT(after.channelSequence("stable"), 0u);
    EXPECT_EQ(readText(layout_.versionDir("1.1.0") / "data" / "readme.txt"), "readme of 1.1.0");
    // The stored manifest is the published signed text byte for byte; writing it out again from
    // parsed JSON could break its signature.
    EXPECT_EQ(readText(layout_.storedManifestPath("1.1.0", kPlatform)),
              readText(tree() / "manifests" / ("1.1.0-" + kPlatform + ".json")));
    // A successful stage also clears the object cache.
    EXPECT_FALSE(fs::exists(layout_.objectsDir()));
    EXPECT_EQ(progressState(), c.reported);
  }
}

TEST_F(UpdateManagerTest, StageWithNothingNewRecordsTheCheckOnly) {
  // The offered version is already pending, although its directory does not exist; the recorded
  // state alone decides that there is nothing to do.
  install("1.0.0", "1.1.0");
  publish("1.1.0", releaseFiles("1.1.0"));
  UpdateReporter reporter(layout_, nullptr);

  EXPECT_EQ(manager().stage(reporter, cancel_, StageMode::Update), "");

  EXPECT_EQ(state().textOr("pending", ""), "1.1.0");
  EXPECT_GT(state().unsignedOr("lastCheck", 0), 0u);
  EXPECT_FALSE(fs::exists(layout_.versionDir("1.1.0")));
  EXPECT_EQ(progressState(), "ready");
  // The channel file is enough to decide this, so the manifest is not requested.
  EXPECT_EQ(server_.requestCount(kServer + "manifests/1.1.0-" + kPlatform + ".json"), 0u);
}

TEST_F(UpdateManagerTest, AChannelFileWithoutExpiryIsRefusedOnceOneWithItWasAccepted) {
  install("1.0.0");
  publish("1.1.0", releaseFiles("1.1.0"));
  const std::string withExpiry = readText(tree() / "releases" / "stable.json");
  // The payload is taken out of its envelope, loses only its expiry and is signed again. Signature
  // and sequence therefore stay acceptable, and the expiry is the only possible reason for a
  // refusal.
  Json document = Json::parse(verifyEnvelope(withExpiry, "release channel"));
  ASSERT_TRUE(document.contains("expires"));
  document.erase("expires");
  const std::string withoutExpiry = testing::signWithDevKey(document.dump(2) + "\n");
  UpdateReporter reporter(layout_, nullptr);

  // An install that has not yet seen an expiring file takes one without.
  server_.serve(kServer + "releases/stable.json", withoutExpiry);
  EXPECT_TRUE(manager().check(reporter, cancel_).available);
  EXPECT_FALSE(state().channelExpiry("stable"));
  EXPECT_FALSE(state().document().contains("channelExpiry"));

  // Accepting this file records an expiry for the channel, and from then on a file without one is
  // refused.
  server_.serve(kServer + "releases/stable.json", withExpiry);
  EXPECT_TRUE(manager().check(reporter, cancel_).available);
  EXPECT_TRUE(state().channelExpiry("stable"));

  // The same bytes were accepted at the start of the test; only the recorded state has changed.
  server_.serve(kServer + "releases/stable.json", withoutExpiry);
  const std::string refused = "release channel file for stable has no expiry";
  EXPECT_EQ(failureOf([&] { manager().check(reporter, cancel_); }), refused);
  EXPECT_EQ(failureOf([&] { manager().stage(reporter, cancel_, StageMode::Update); }), refused);
  // The refusal must come before anything is staged.
  EXPECT_EQ(state().textOr("pending", ""), "");
  EXPECT_FALSE(fs::exists(layout_.versionDir("1.1.0")));
}

TEST_F(UpdateManagerTest, StageFailsAtOnceWhileAnotherHoldsTheWorkLock) {
  install("1.0.0");
  publish("1.1.0", releaseFiles("1.1.0"));
  // Held through a second handle in this same process, which has to conflict just as another
  // process would.
  std::optional<FileLock> running = tryLockFile(layout_.workLock());
  ASSERT_TRUE(running);
  UpdateReporter reporter(layout_, nullptr);

  EXPECT_EQ(failureOf([&] { manager().stage(reporter, cancel_, StageMode::Update); }),
            "another Ulvenor update or repair is already running");
  // The lock is taken before the first request, so a second run fails without touching the
  // network.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(state().document().contains("pending"));
}

TEST_F(UpdateManagerTest, ALeftoverCancelFileDoesNotCancelButOneMadeDuringTheTransferDoes) {
  install("1.0.0");
  publish("1.1.0", releaseFiles("1.1.0"));
  // Left over from an earlier run: stage() must remove it at the start instead of obeying it.
  writeText(layout_.cancelFile(), "cancel\n");
  UpdateReporter first(layout_, nullptr);
  EXPECT_EQ(manager().stage(first, cancel_, StageMode::Update), "1.1.0");
  EXPECT_FALSE(fs::exists(layout_.cancelFile()));

  // 1.1.0 is now pending and 1.2.0 is offered, so there is something to transfer and an earlier
  // result that could be lost.
  publish("1.2.0", releaseFiles("1.2.0"));
  RecordingUi ui;
  // The transfer begins right after this status line; a --cancel arrives then.
  ui.onStatus = [&](std::string_view text) {
    if (text == "Downloading update") writeText(layout_.cancelFile(), "cancel\n");
  };
  UpdateReporter second(layout_, &ui);
  // A token of its own, apart from the cancel_ used by the first stage.
  CancelToken cancel;
  EXPECT_TRUE(throwsExactly<Cancelled>([&] { manager().stage(second, cancel, StageMode::Update); }));
  // Cancelling gives up only the new release; the one staged earlier stays pending.
  EXPECT_EQ(state().textOr("pending", ""), "1.1.0");
  EXPECT_FALSE(state().versionRecord("1.2.0"));
}

TEST_F(UpdateManagerTest, ACancelRequestWhileFilesAreInstalledStopsTheBuild) {
  install("1.0.0");
  publish("1.1.0", releaseFiles("1.1.0"));
  RecordingUi ui;
  // --cancel arrives once the files are being placed.
  ui.onStatus = [&](std::string_view text) {
    // By this status the download is over, so the request has to be noticed while the version is
    // being built.
    if (text == "Installing files") writeText(layout_.cancelFile(), "cancel\n");
  };
  UpdateReporter reporter(layout_, &ui);
  EXPECT_TRUE(throwsExactly<Cancelled>([&] { manager().stage(reporter, cancel_, StageMode::Update); }));
  // Neither a half-built directory nor a record may remain, since either could pass for an
  // installed version.
  EXPECT_FALSE(fs::exists(layout_.versionDir("1.1.0")));
  EXPECT_FALSE(state().versionRecord("1.1.0"));
  EXPECT_FALSE(state().document().contains("pending"));

  // Whatever the download brought is there for the next run, in the cache
  // or in the staging tree: it stages the release without fetching an object.
  fs::remove(layout_.cancelFile());
  UpdateReporter again(layout_, nullptr);
  // A new token, because the cancelled run may have left cancel_ set.
  CancelToken uncancelled;
  // The object count appears only in the verbose log, which is read from stderr. The setting is
  // global, so it is switched off again afterwards.
  setVerbose(true);
  ::testing::internal::CaptureStderr();
  manager().stage(again, uncancelled, StageMode::Update);
  const std::string log = ::testing::internal::GetCapturedStderr();
  setVerbose(false);
  EXPECT_NE(log.find("downloading 0 objects, 0 bytes"), std::string::npos) << log;
  for (const auto& [path, content] : releaseFiles("1.1.0")) {
    EXPECT_EQ(readText(layout_.versionDir("1.1.0") / path), content) << path;
  }
}

TEST_F(UpdateManagerTest, ReportsEachPhaseOnTheInterface) {
  install("1.0.0");
  publish("1.1.0", releaseFiles("1.1.0"));
  RecordingUi ui;
  UpdateReporter reporter(layout_, &ui);

  manager().stage(reporter, cancel_, StageMode::Update);

  // The cancel tests compare against "Downloading update" and "Installing files" literally; if
  // these texts change, their hooks no longer fire.
  EXPECT_EQ(ui.statuses, (std::vector<std::string>{"Checking for updates", "Preparing", "Downloading update",
                                                    "Installing files"}));
}

TEST_F(UpdateManagerTest, RequireBootstrapperAcceptsOrRefuses) {
  install("1.0.0");
  // Filled in by hand and not fetched, so any request the server sees would come from
  // requireBootstrapper() itself.
  ChannelRelease release;
  release.channel = "stable";
  release.version = "2.0.0";
  ReleaseClient client(kServer, kPlatform, server_.makeSession());
  const std::string tooOld = std::string("Ulvenor 2.0.0 needs installer 1.1 or newer (this is ") +
                             kBootstrapperVersion + "). Download the latest Ulvenor installer.";

  // failureOf() gives "(no failure)" when nothing is thrown. An empty minimum asks for nothing,
  // and a minimum equal to the running version is met.
  EXPECT_EQ(failureOf([&] { manager().requireBootstrapper("", release, client, cancel_); }), "(no failure)");
  EXPECT_EQ(failureOf([&] { manager().requireBootstrapper(kBootstrapperVersion, release, client, cancel_); }),
            "(no failure)");
  EXPECT_TRUE(throwsExactly<TooOld>([&] { manager().requireBootstrapper("1.1", release, client, cancel_); }));
  EXPECT_EQ(failureOf([&] { manager().requireBootstrapper("1.1", release, client, cancel_); }), tooOld);

  // An offer below the minimum is not even downloaded.
  release.bootstrapperVersion = "1.0.9";
  // Describes a valid offer of three bytes, but version 1.0.9 is below the required 1.1, so
  // downloading it would not help.
  release.bootstrapper[kPlatform] = FileEntry{"Ulvenor.exe", 3, sha256Hex("new"), true, {{sha256Hex("new"), 3, std::nullopt}}, {}};
  EXPECT_EQ(failureOf([&] { manager().requireBootstrapper("1.1", release, client, cancel_); }), tooOld);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdateManagerTest, RequireBootstrapperInstallsAnOfferThatIsNewEnoughAndRelaunches) {
  install("1.0.0");
  writeText(layout_.bootstrapperExe(), "installed program");
  fs::path offered = dir_.path() / "offered" / "Ulvenor.exe";
  writeText(offered, "bootstrapper 1.1");
  // The offer is exactly the required minimum, which is enough to install it.
  publish("2.0.0", releaseFiles("2.0.0"), [&](publish::ReleaseRequest& request) {
    request.minimumBootstrapperVersion = "1.1";
    request.bootstrapperVersion = "1.1";
    request.bootstrapperExe = offered;
  });
  UpdateReporter reporter(layout_, nullptr);

  // The new program is put in place first and Relaunch is thrown afterwards. The release is not
  // staged in this run, so pending stays absent.
  EXPECT_TRUE(throwsExactly<Relaunch>([&] { manager().stage(reporter, cancel_, StageMode::Update); }));
  EXPECT_EQ(readText(layout_.bootstrapperExe()), "bootstrapper 1.1");
  EXPECT_EQ(state().textOr("bootstrapperVersion", ""), "1.1");
  EXPECT_FALSE(state().document().contains("pending"));
}

TEST_F(UpdateManagerTest, StageRefusesAReleaseThatNeedsANewerBootstrapperThanOffered) {
  install("1.0.0");
  // Sets a minimum but offers no program that would meet it, so the user has to be told to
  // download the installer.
  publish("2.0.0", releaseFiles("2.0.0"), [](publish::ReleaseRequest& request) {
    request.minimumBootstrapperVersion = "1.1";
  });
  UpdateReporter reporter(layout_, nullptr);

  EXPECT_EQ(failureOf([&] { manager().stage(reporter, cancel_, StageMode::Update); }),
            std::string("Ulvenor 2.0.0 needs installer 1.1 or newer (this is ") + kBootstrapperVersion +
                "). Download the latest Ulvenor installer.");
  EXPECT_FALSE(state().document().contains("pending"));
  // The refusal comes before the manifest is requested.
  EXPECT_EQ(server_.requestCount(kServer + "manifests/2.0.0-" + kPlatform + ".json"), 0u);
}

TEST_F(UpdateManagerTest, AFailingSelfUpdateStillReturnsTheStagedVersion) {
  install("1.0.0");
  writeText(layout_.bootstrapperExe(), "installed program");
  fs::path offered = dir_.path() / "offered" / "Ulvenor.exe";
  writeText(offered, "bootstrapper 1.0.4");
  publish("1.1.0", releaseFiles("1.1.0"), [&](publish::ReleaseRequest& request) {
    request.bootstrapperVersion = "1.0.4";
    request.bootstrapperExe = offered;
  });
  // Only the bootstrapper's object fails; the objects of the release itself are served as usual.
  server_.script(kServer + "objects/" + sha256Hex("bootstrapper 1.0.4"), {testing::notFound()});
  UpdateReporter reporter(layout_, nullptr);
  setVerbose(true);
  ::testing::internal::CaptureStderr();

  std::string staged = manager().stage(reporter, cancel_, StageMode::Update);

  std::string log = ::testing::internal::GetCapturedStderr();
  setVerbose(false);
  // The release is already recorded when the self-update fails, so the failure is logged and not
  // thrown, and the staged version is still returned.
  EXPECT_EQ(staged, "1.1.0");
  EXPECT_EQ(state().textOr("pending", ""), "1.1.0");
  EXPECT_NE(log.find("bootstrapper update failed: HTTP 404"), std::string::npos) << log;
  EXPECT_EQ(readText(layout_.bootstrapperExe()), "installed program");
  // The recorded version must match the program on disk, which was not replaced.
  EXPECT_EQ(state().textOr("bootstrapperVersion", ""), "1.0.3");
  EXPECT_EQ(progressState(), "ready");
}

TEST_F(UpdateManagerTest, StageInstallsANewerBootstrapperAfterTheRelease) {
  install("1.0.0");
  writeText(layout_.bootstrapperExe(), "installed program");
  fs::path offered = dir_.path() / "offered" / "Ulvenor.exe";
  writeText(offered, "bootstrapper 1.0.4");
  publish("1.1.0", releaseFiles("1.1.0"), [&](publish::ReleaseRequest& request) {
    request.bootstrapperVersion = "1.0.4";
    request.bootstrapperExe = offered;
  });
  UpdateReporter reporter(layout_, nullptr);

  EXPECT_EQ(manager().stage(reporter, cancel_, StageMode::Update), "1.1.0");

  EXPECT_EQ(readText(layout_.bootstrapperExe()), "bootstrapper 1.0.4");
  // The replaced program is kept under the old name and not overwritten.
  EXPECT_EQ(readText(layout_.bootstrapperOld()), "installed program");
  EXPECT_EQ(state().textOr("bootstrapperVersion", ""), "1.0.4");
}

// The planner trusts the cache; a spoilt object must not fail every staging
// from now on.
TEST_F(UpdateManagerTest, ADamagedObjectLeftInTheCacheIsFetchedAgainOnce) {
  install("1.0.0");
  publish("1.1.0", releaseFiles("1.1.0"));
  const std::string program = "program 1.1.0";
  // The damaged copy has the same 13 bytes in length as the real object, so a size check cannot
  // tell them apart; only the hash can.
  writeText(objectPath(layout_.objectsDir(), sha256Hex(program)), "PROGRAM 1.1.0");
  UpdateReporter reporter(layout_, nullptr);

  EXPECT_EQ(manager().stage(reporter, cancel_, StageMode::Update), "1.1.0");

  EXPECT_EQ(readText(layout_.versionDir("1.1.0") / "app.exe"), program);
  // One request shows both halves: the first plan took the cached copy as present, and the repair
  // fetched it a single time.
  EXPECT_EQ(server_.requestCount(kServer + "objects/" + sha256Hex(program)), 1u);
}

TEST_F(UpdateManagerTest, FailsPlainlyWithoutAnInstall) {
  // There is no install() here, so the root has no install.json. Check and stage must give the
  // same message although a release is on offer.
  publish("1.1.0", releaseFiles("1.1.0"));
  UpdateReporter reporter(layout_, nullptr);
  const std::string expected = "Ulvenor is not installed in " + pathToUtf8(layout_.root);
  EXPECT_EQ(failureOf([&] { manager().check(reporter, cancel_); }), expected);
  EXPECT_EQ(failureOf([&] { manager().stage(reporter, cancel_, StageMode::Update); }), expected);
}

TEST_F(UpdateManagerTest, ANewerSequenceRecordedMeanwhileByAnotherProcessStays) {
  // Has to be higher than the sequence publishing gives the channel file, so that writing the
  // fetched one would be a step back.
  constexpr std::uint64_t kRecordedMeanwhile = 1000;
  for (bool staging : {false, true}) {
    SCOPED_TRACE(staging ? "stage" : "check");
    removeTree(tree());
    // The second pass needs a new state, or the 1000 recorded in the first would already be there
    // when the state is read.
    removeTree(layout_.root);
    install("1.0.0");
    publish("1.1.0", releaseFiles("1.1.0"));
    bool recorded = false;
    // The first session is opened after the state was read: another process
    // accepts a newer channel file just then.
    UpdateManager racing(layout_, kServer, kPlatform, [&] {
      // Only the first session triggers the write; later sessions of the same run must not repeat
      // it.
      if (!recorded) {
        recorded = true;
        mutateState(layout_, [&](InstallState& s) { s.setChannelSequence("stable", kRecordedMeanwhile); });
      }
      return server_.makeSession();
    });
    UpdateReporter reporter(layout_, nullptr);

    if (staging) {
      EXPECT_EQ(racing.stage(reporter, cancel_, StageMode::Update), "1.1.0");
    } else {
      EXPECT_TRUE(racing.check(reporter, cancel_).available);
    }

    EXPECT_TRUE(recorded);
    // The sequence has to be compared with the state as it is at the time of writing. Writing back
    // from the copy read at the start would lose the newer value.
    EXPECT_EQ(state().channelSequence("stable"), kRecordedMeanwhile);
  }
}

}  // namespace
}  // namespace ulvenor::boot
