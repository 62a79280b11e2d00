/*
 * Tests the bootstrapper's self-update at two levels. The first fixture calls replaceBootstrapper
 * on plain files in a temporary folder and checks the two moves, old program aside and new one
 * into place, with the undo when the second fails. The other drives updateBootstrapper from a
 * channel offer through version check, disk space check, chunk download and replacement to the
 * version recorded in the state. Failures must leave the installed program and the recorded
 * version as they were.
 */
#include "engine/self_update.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/version.h"
#include "platform/process.h"
#include "release/digest.h"
#include "state/install_state.h"
#include "tests/unit/engine_test_support.h"
#include "tests/unit/test_support.h"
#include "tests/unit/transfer_test_http_session.h"
#include "transfer/object_cache.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::failureOf;
using testing::readText;
using testing::writeText;

const std::string kServer = "https://releases.test/";

// Creates no files itself; each test writes just those its case needs, and a missing one is often
// the point.
class ReplaceBootstrapperTest : public ::testing::Test {
 protected:
  fs::path target() const { return dir_.path() / "Ulvenor.exe"; }
  fs::path fresh() const { return dir_.path() / "Ulvenor.new.exe"; }
  fs::path old() const { return dir_.path() / "Ulvenor.old.exe"; }

  testing::TempDir dir_;
};

TEST_F(ReplaceBootstrapperTest, MovesTheOldProgramAsideAndTheNewOneIntoPlace) {
  writeText(target(), "old program");
  writeText(fresh(), "new program");
  // A file left at this path must not block the move.
  writeText(old(), "leftover from an earlier update");

  replaceBootstrapper(target(), fresh(), old());

  EXPECT_EQ(readText(target()), "new program");
  EXPECT_EQ(readText(old()), "old program");
  EXPECT_FALSE(fs::exists(fresh()));
}

TEST_F(ReplaceBootstrapperTest, MovesTheNewProgramIntoPlaceWhenNoneIsInstalled) {
  writeText(fresh(), "new program");

  replaceBootstrapper(target(), fresh(), old());

  EXPECT_EQ(readText(target()), "new program");
  // With no program to move aside, no old file appears.
  EXPECT_FALSE(fs::exists(old()));
}

TEST_F(ReplaceBootstrapperTest, UsesAPathOfItsOwnWhenTheOldPathCannotBeFreed) {
  // A non-empty directory cannot be deleted, as a still-running program cannot.
  writeText(old() / "busy", "");
  writeText(target(), "old program");
  writeText(fresh(), "new program");

  replaceBootstrapper(target(), fresh(), old());

  // The fallback is the old path with a dot and the process id added, such as Ulvenor.old.exe.1234
  // for process 1234.
  fs::path own = old();
  own += ".";
  own += std::to_string(currentProcessId());
  EXPECT_EQ(readText(target()), "new program");
  EXPECT_EQ(readText(own), "old program");
  EXPECT_TRUE(fs::exists(old() / "busy"));
}

TEST_F(ReplaceBootstrapperTest, PutsTheOldProgramBackWhenTheNewOneCannotBeMoved) {
  writeText(target(), "old program");

  // The new program was never written, so moving the old one aside works and the second move
  // fails.
  std::string failure = failureOf([&] { replaceBootstrapper(target(), fresh(), old()); });

  EXPECT_EQ(failure.rfind("cannot install the new bootstrapper: ", 0), 0u) << failure;
  // Some reason must follow the fixed prefix.
  EXPECT_GT(failure.size(), std::string("cannot install the new bootstrapper: ").size());
  EXPECT_EQ(readText(target()), "old program");
  // The old program was moved back, not copied, so its side path is empty again.
  EXPECT_FALSE(fs::exists(old()));
}

TEST_F(ReplaceBootstrapperTest, LeavesEverythingInPlaceWhenTheOldProgramCannotBeMoved) {
  writeText(target(), "old program");
  writeText(fresh(), "new program");
  // The folder does not exist, so the very first move fails and there is nothing to undo.
  fs::path unreachable = dir_.path() / "missing-folder" / "Ulvenor.old.exe";

  std::string failure = failureOf([&] { replaceBootstrapper(target(), fresh(), unreachable); });

  EXPECT_EQ(failure.rfind("cannot move the old bootstrapper aside: ", 0), 0u) << failure;
  EXPECT_EQ(readText(target()), "old program");
  EXPECT_EQ(readText(fresh()), "new program");
}

class UpdateBootstrapperTest : public ::testing::Test {
 protected:
  // Every test starts with this text as the installed program; a changed text means a replacement
  // took place.
  void SetUp() override { writeText(layout_.bootstrapperExe(), "installed program"); }

  // An empty version stands for a state with no bootstrapper version recorded.
  void install(const std::string& bootstrapperVersion) {
    InstallState state = newState("stable", testing::kTestPlatform);
    state.setOrErase("bootstrapperVersion", bootstrapperVersion);
    writeState(state, layout_);
  }

  // A channel release offering `program` in two chunks, served by the fake server.
  ChannelRelease offering(const std::string& version, const std::string& program) {
    ChannelRelease release;
    release.channel = "stable";
    release.version = "2.0.0";
    release.bootstrapperVersion = version;
    // Size and digest here describe the whole program; each chunk below has its own.
    FileEntry entry{"Ulvenor.exe", program.size(), sha256Hex(program), true, {}, {}};
    // Halves by rounding down: the 15 bytes of "another program" become "another" with 7 and "
    // program" with 8.
    for (std::string part : {program.substr(0, program.size() / 2), program.substr(program.size() / 2)}) {
      Chunk chunk{sha256Hex(part), part.size(), std::nullopt};
      // Objects are served under their digest, the address the client works out from the chunk.
      server_.serve(kServer + "objects/" + chunk.sha256, part);
      entry.chunks.push_back(chunk);
    }
    release.bootstrapper[testing::kTestPlatform] = entry;
    return release;
  }

  bool update(const ChannelRelease& release) {
    ReleaseClient client(kServer, testing::kTestPlatform, server_.makeSession());
    CancelToken cancel;
    return updateBootstrapper(layout_, release, testing::kTestPlatform, client, cancel, [this] { return server_.makeSession(); });
  }

  std::string recordedVersion() const { return readState(layout_)->textOr("bootstrapperVersion", "(none)"); }

  testing::TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  Layout layout_{dir_.path() / "root"};
  FakeHttpServer server_;
};

TEST_F(UpdateBootstrapperTest, InstallsANewerOffer) {
  // Versions compare number by number: 10 is more than 9, while as plain text "1.0.10" would sort
  // before "1.0.9".
  install("1.0.9");
  ChannelRelease release = offering("1.0.10", "new program, version 1.0.10");

  EXPECT_TRUE(update(release));

  EXPECT_EQ(readText(layout_.bootstrapperExe()), "new program, version 1.0.10");
  EXPECT_EQ(readText(layout_.bootstrapperOld()), "installed program");
  EXPECT_FALSE(fs::exists(layout_.bootstrapperNew()));
  EXPECT_EQ(recordedVersion(), "1.0.10");
  // After success neither the downloaded objects nor the new program's temporary file remain.
  EXPECT_FALSE(fs::exists(layout_.objectsDir()));
}

TEST_F(UpdateBootstrapperTest, AnOfferTheDiskCannotHoldIsRefusedBeforeAnyDownload) {
  install("1.0.3");
  ChannelRelease release = offering("1.0.4", "program too large for any disk");
  // Only the stated size grows, to 4 EiB; the chunks stay small and available. The refusal must
  // therefore come from the size in the entry.
  release.bootstrapper[testing::kTestPlatform].size = 1ull << 62;

  EXPECT_EQ(failureOf([&] { update(release); }).rfind("not enough disk space: ", 0), 0u);

  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(readText(layout_.bootstrapperExe()), "installed program");
  EXPECT_EQ(recordedVersion(), "1.0.3");
}

TEST_F(UpdateBootstrapperTest, LeavesTheInstallAloneWhenTheOfferIsNotNewer) {
  struct Case {
    const char* recorded;  // "" for none
    const char* offered;
  };
  // An equal version, an offer equal to kBootstrapperVersion with nothing recorded, an older
  // version (1.1 is above 1.0.9), and an offer without a version.
  for (const Case& c :
       {Case{"1.0.4", "1.0.4"}, Case{"", kBootstrapperVersion}, Case{"1.1", "1.0.9"}, Case{"1.0.9", ""}}) {
    SCOPED_TRACE(std::string(c.recorded) + " / " + c.offered);
    install(c.recorded);
    EXPECT_FALSE(update(offering(c.offered, "another program")));
    EXPECT_EQ(readText(layout_.bootstrapperExe()), "installed program");
    EXPECT_EQ(readState(layout_)->textOr("bootstrapperVersion", ""), c.recorded);
  }
  // Counted over all four cases: the decision needs no download.
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(UpdateBootstrapperTest, IgnoresAReleaseWithoutAnEntryForThisPlatform) {
  install("1.0.3");
  // Version 9.0 is far newer than 1.0.3, so only the missing platform entry can explain the
  // refusal.
  ChannelRelease release = offering("9.0", "program for another platform");
  release.bootstrapper["linux-x86_64"] = release.bootstrapper[testing::kTestPlatform];
  release.bootstrapper.erase(testing::kTestPlatform);

  EXPECT_FALSE(update(release));
  EXPECT_EQ(server_.requests().size(), 0u);
  EXPECT_EQ(readText(layout_.bootstrapperExe()), "installed program");
}

TEST_F(UpdateBootstrapperTest, FailuresBeforeTheMoveLeaveTheInstalledProgramAndState) {
  install("1.0.3");
  ChannelRelease missing = offering("1.0.4", "program whose objects are gone");
  // The first chunk can still be fetched, so this fails with the download half done.
  server_.script(kServer + "objects/" + missing.bootstrapper[testing::kTestPlatform].chunks[1].sha256, {testing::notFound()});
  EXPECT_NE(failureOf([&] { update(missing); }).find("404"), std::string::npos);

  // A damaged cached object is fetched once more; when that fails too, the failure stands.
  ChannelRelease corrupt = offering("1.0.4", "program with a damaged cached object");
  const Chunk& damaged = corrupt.bootstrapper[testing::kTestPlatform].chunks[0];
  // Right length, wrong bytes: the digest check has to find it, not the size.
  writeText(objectPath(layout_.objectsDir(), damaged.sha256), std::string(damaged.size, 'x'));
  server_.script(kServer + "objects/" + damaged.sha256, {testing::notFound()});
  EXPECT_NE(failureOf([&] { update(corrupt); }).find("404"), std::string::npos);

  // Checked once after both failures, since neither may have changed anything.
  EXPECT_EQ(readText(layout_.bootstrapperExe()), "installed program");
  EXPECT_FALSE(fs::exists(layout_.bootstrapperOld()));
  EXPECT_EQ(recordedVersion(), "1.0.3");
}

TEST_F(UpdateBootstrapperTest, ADamagedCachedObjectIsFetchedAgain) {
  install("1.0.3");
  ChannelRelease release = offering("1.0.4", "program with a damaged cached object");
  const Chunk& damaged = release.bootstrapper[testing::kTestPlatform].chunks[0];
  // Unlike in the test before, the server still has the good object, so the second fetch repairs
  // the cache and the update goes on.
  writeText(objectPath(layout_.objectsDir(), damaged.sha256), std::string(damaged.size, 'x'));

  EXPECT_TRUE(update(release));

  EXPECT_EQ(readText(layout_.bootstrapperExe()), "program with a damaged cached object");
  EXPECT_EQ(recordedVersion(), "1.0.4");
}

}  // namespace
}  // namespace ulvenor::boot
