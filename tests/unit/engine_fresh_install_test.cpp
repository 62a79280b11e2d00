/*
 * Runs installFresh against a fake HTTP server and a temporary directory, then reads the outcome
 * back from disk: the state document, the version's files, the program copy and the progress file.
 * The fixture publishes a release, installs from it and reloads the state. A test arranges what
 * the install will find, such as an earlier state, foreign files, a held lock or a cancelled
 * token, before it starts the install. Failures are compared by their exact message, together with
 * what the attempt left on disk.
 */
#include "engine/fresh_install.h"

#include <gtest/gtest.h>

#include "base/version.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "state/install_state.h"
#include "state/update_reporter.h"
#include "tests/unit/engine_test_support.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;
using testing::failureOf;
using testing::readText;
using testing::RecordingUi;
using testing::writeText;

class FreshInstallTest : public ::testing::Test {
 protected:
  void publish(const std::string& version) {
    // The version is part of each file's content, so reading an installed file shows which release
    // it came from.
    testing::publishAndServe(dir_.path() / "tree", dir_.path() / "inputs", server_, version,
                             {{"app.exe", "program " + version}, {"lib/core.dll", "core of " + version}});
  }

  std::string install(const std::string& channel = "stable") {
    return installFresh(layout_, testing::kTestServer, testing::kTestPlatform, channel, ui_, cancel_,
                        [this] { return server_.makeSession(); });
  }

  // Dereferences the result unchecked, so it may be called only once a state file has been
  // written.
  InstallState state() const { return *readState(layout_); }

  testing::TempDir dir_;
  // The parent folder "missing" does not exist, so the install has to create the whole path. This
  // member is initialised from dir_ and must stay declared after it.
  Layout layout_{dir_.path() / "missing" / "Ulvenor"};
  testing::FakeHttpServer server_;
  RecordingUi ui_;
  CancelToken cancel_;
};

TEST_F(FreshInstallTest, MakesAnInstallOutOfNothing) {
  publish("1.0.0");

  EXPECT_EQ(install(), "1.0.0");

  InstallState after = state();
  EXPECT_EQ(after.unsignedOr("schema", 0), 1u);
  EXPECT_EQ(after.textOr("channel", ""), "stable");
  EXPECT_EQ(after.textOr("platform", ""), "win-x86_64");
  EXPECT_TRUE(after.flagOr("autoUpdate", false));
  EXPECT_EQ(after.textOr("bootstrapperVersion", ""), kBootstrapperVersion);
  EXPECT_EQ(after.current(), "1.0.0");
  // A finished install leaves no pending entry beside the current version.
  EXPECT_FALSE(after.document().contains("pending"));
  EXPECT_EQ(readText(layout_.versionDir("1.0.0") / "lib" / "core.dll"), "core of 1.0.0");
  // The program that gets copied is the running one, here the test binary itself, hence the
  // comparison with its size.
  EXPECT_EQ(fs::file_size(layout_.bootstrapperExe()), fs::file_size(ownExecutablePath()));
  EXPECT_FALSE(fs::exists(dir_.path() / "missing" / "Ulvenor" / "Ulvenor.exe.copy"));
  EXPECT_TRUE(fs::exists(layout_.bootstrapperLog()));
  // The object cache is gone once the install has succeeded.
  EXPECT_FALSE(fs::exists(layout_.objectsDir()));
  EXPECT_EQ(readUpdateState(layout_).value("state", ""), "up-to-date");
  ASSERT_FALSE(ui_.titles.empty());
  EXPECT_EQ(ui_.titles.front(), "Installing Ulvenor");
  EXPECT_EQ(ui_.statuses.front(), "Preparing");
}

TEST_F(FreshInstallTest, ContinuesAnInterruptedInstallWithItsFirstChannel) {
  publish("1.0.0");
  // This state has a channel but no platform and no current version. The stored "stable" wins over
  // the "canary" asked for below, while the empty platform is filled in from the argument.
  writeState(newState("stable", ""), layout_);
  writeText(layout_.root / "Ulvenor.exe.bak", "left by an earlier attempt");

  EXPECT_EQ(install("canary"), "1.0.0");

  EXPECT_EQ(state().textOr("channel", ""), "stable");
  EXPECT_EQ(state().textOr("platform", ""), "win-x86_64");
  EXPECT_FALSE(fs::exists(layout_.root / "Ulvenor.exe.bak"));
}

TEST_F(FreshInstallTest, RefusesAFolderHoldingSomethingElseButTakesLeftoversOfAnInstall) {
  publish("1.0.0");
  struct Case {
    const char* name;
    std::vector<std::string> entries;  // files written below the root before the install
    std::string failure;               // empty: the install succeeds
  } cases[] = {
      {"user's folder", {"Documents/thesis.txt"}, "Documents"},
      {"user's file beside leftovers", {"logs/bootstrapper.log", "notes.txt"}, "notes.txt"},
      {"leftovers of a failed install", {"logs/bootstrapper.log", ".state.lock", "cache/objects/ab/x.part",
                                         "Ulvenor.exe.copy", "Ulvenor.old.exe.42"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a root that holds nothing but its own entries, and the loop must also work
    // after a case that installed successfully.
    removeTree(layout_.root);
    for (const std::string& entry : c.entries) writeText(layout_.root / entry, "kept");
    if (c.failure.empty()) {
      EXPECT_EQ(install(), "1.0.0");
      continue;
    }
    EXPECT_EQ(failureOf([&] { install(); }), "refusing to install into " + pathToUtf8(layout_.root) +
                                                 ": the folder already holds " + c.failure +
                                                 ", which is not part of an Ulvenor install");
    // The refusal comes before anything is written: there is no state file, and the entries keep
    // their content.
    EXPECT_FALSE(fs::exists(layout_.stateFile()));
    for (const std::string& entry : c.entries) EXPECT_EQ(readText(layout_.root / entry), "kept");
  }
}

TEST_F(FreshInstallTest, LeavesTheProgramCopyToAnotherProcessThatHoldsTheWorkLock) {
  publish("1.0.0");
  // The root does not exist yet in this fixture, so it is made before the lock is taken.
  createDirectories(layout_.root);
  // The result is kept in a variable that lives to the end of the test, so the lock is still held
  // while install runs.
  const auto held = tryLockFile(layout_.workLock());
  ASSERT_TRUE(held.has_value());

  EXPECT_EQ(failureOf([&] { install(); }), "another Ulvenor update or repair is already running");

  EXPECT_FALSE(fs::exists(layout_.bootstrapperExe()));
  EXPECT_FALSE(fs::exists(layout_.root / "Ulvenor.exe.copy"));
  EXPECT_TRUE(state().current().empty());  // the first state exists; the next run continues from it
}

TEST_F(FreshInstallTest, DoesNotCopyTheProgramOntoItself) {
  publish("1.0.0");
  createDirectories(layout_.root);
  // root/Ulvenor.exe becomes this very program under a second name.
  std::error_code error;
  // A hard link cannot cross file systems, and the temporary directory may be on another one than
  // the test binary, so a symbolic link is the second try.
  fs::create_hard_link(ownExecutablePath(), layout_.bootstrapperExe(), error);
  if (error) {
    error.clear();
    fs::create_symlink(ownExecutablePath(), layout_.bootstrapperExe(), error);
  }
  if (error) GTEST_SKIP() << "no second name for a file here: " << error.message();
  // Wine links across its drive letters, but the platform's identity test
  // never counts files on two drives as one.
  if (!fs::equivalent(layout_.bootstrapperExe(), ownExecutablePath(), error))
    GTEST_SKIP() << "the link is not seen as the same file here";

  install();

  // Identity is compared rather than size or content: a new copy put under this name would have
  // the same bytes but be a different file.
  EXPECT_TRUE(fs::equivalent(layout_.bootstrapperExe(), ownExecutablePath()));
  EXPECT_FALSE(fs::exists(layout_.root / "Ulvenor.exe.copy"));
  EXPECT_FALSE(fs::exists(layout_.root / "Ulvenor.exe.bak"));
}

TEST_F(FreshInstallTest, FailsWhenTheChannelHasNothingThisInstallWouldTake) {
  publish("1.0.0");
  InstallState skipping = newState("stable", "win-x86_64");
  // The only published version is marked as skipped, so the channel does have a release but none
  // that this install accepts. The message is the one for a missing build.
  skipping.addSkippedVersion("1.0.0");
  writeState(skipping, layout_);

  EXPECT_EQ(failureOf([&] { install(); }), "the release channel has no Ulvenor build for win-x86_64");
  EXPECT_EQ(state().current(), "");
}

TEST_F(FreshInstallTest, AStoppedInstallLeavesHowItEndedInTheProgressFile) {
  struct Case {
    const char* name;
    bool published;
    bool cancelled;
    const char* state;
  };
  for (const Case& c : {Case{"cancelled", true, true, "cancelled"}, Case{"nothing published", false, false, "error"}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Layout layout{dir.path() / "Ulvenor"};
    // Each case has its own directory and server, so the second one finds neither a release nor a
    // state left by the first.
    testing::FakeHttpServer server;
    if (c.published) {
      testing::publishAndServe(dir.path() / "tree", dir.path() / "inputs", server, "1.0.0",
                               {{"app.exe", "program 1.0.0"}});
    }
    CancelToken cancel;
    // The token is cancelled before the install starts, so the stop does not depend on timing.
    if (c.cancelled) cancel.cancel();

    const std::string failure = failureOf([&] {
      installFresh(layout, testing::kTestServer, testing::kTestPlatform, "stable", ui_, cancel,
                   [&] { return server.makeSession(); });
    });

    Json progress = readUpdateState(layout);
    EXPECT_EQ(progress.value("state", ""), c.state);
    // A cancelled run records an empty error, while a failed one records the same text as its
    // exception. The default "?" makes a missing key fail the cancelled case.
    EXPECT_EQ(progress.value("error", "?"), c.cancelled ? "" : failure);
    EXPECT_EQ(failure == "cancelled", c.cancelled);
    EXPECT_NE(failure, "(no failure)");
    // Even a stopped install has written its first state, with no current version in it.
    EXPECT_EQ(readState(layout)->current(), "");
  }
}

}  // namespace
}  // namespace ulvenor::boot
