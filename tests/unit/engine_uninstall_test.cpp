/*
 * Runs uninstall() on roots built in temporary directories and checks what disappears, what is
 * kept and which message a refusal gives. The root itself goes only after uninstall() has
 * returned, by a scheduled command, so the tests poll or sleep before judging it. The text of that
 * command and the paths it refuses are checked separately as plain strings, without running
 * anything. A child process defined here can hold the work lock for tests that need a real second
 * process.
 */
#include "engine/uninstall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/error.h"
#include "platform/file_lock.h"
#include "platform/root_removal.h"
#include "tests/unit/state_test_lifecycle.h"
#include "ui/null_ui.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;
using ::ulvenor::boot::testing::failureOf;

// args: root, signal directory. Holds root/.work.lock, as a running update
// does, from "<signal>/held" being written until "<signal>/release" appears
// (at most two minutes). The end-to-end uninstall tests start it.
ULVENOR_TEST_CHILD(hold_work_lock) {
  const Layout layout{pathFromUtf8(args.at(0))};
  const fs::path signal = pathFromUtf8(args.at(1));
  // The exit code tells the parent what happened: 2 if the lock was already taken, 3 if no release
  // came in time, 0 after a normal release.
  auto lock = tryLockFile(layout.workLock());
  if (!lock) return 2;
  // Written only once the lock is held, so a parent that sees this file can rely on the lock.
  testing::writeText(signal / "held", "");
  // The deadline keeps a parent that died from leaving the lock held for good.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!fs::exists(signal / "release")) {
    if (std::chrono::steady_clock::now() > deadline) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

class Uninstall : public LifecycleTest {
 protected:
  void SetUp() override {
    // The shortcut path goes through Json so that its backslashes and quotes are escaped; pasted
    // in raw, a Windows path would make install.json invalid.
    installState(layout, ("{\"current\": \"1.0\", \"versions\": {\"1.0\": {}}, \"created\": [" +
                          Json(pathToUtf8(shortcut)).dump() + "]}")
                             .c_str());
    testing::writeText(layout.versionDir("1.0") / "app.exe", "app");
    testing::writeText(layout.bootstrapperExe(), "exe");
    testing::writeText(shortcut, "link");
  }

  // Returns as soon as the root is gone. Existence is tested before the deadline, so even a zero
  // limit gets one look.
  bool rootGoneWithin(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fs::exists(layout.root)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  fs::path shortcut = dir.path() / "menu" / "Ulvenor.lnk";
};

// "created" is only a record: a file it names somewhere else is not the
// integration's shortcut and stays.
TEST_F(Uninstall, RemovesTheWholeRootButNotWhatTheCreatedListNames) {
  auto yes = makeNullUi(true);
  EXPECT_TRUE(uninstall(layout, *yes).empty());
  EXPECT_EQ(testing::readText(shortcut), "link");
  EXPECT_FALSE(fs::exists(layout.stateFile()));
  EXPECT_FALSE(fs::exists(layout.versionsDir()));
  // The removal command starts with a wait of about two seconds and runs on its own, so the limit
  // is generous; a quick removal still ends the test early.
  EXPECT_TRUE(rootGoneWithin(std::chrono::seconds(60)));
}

TEST_F(Uninstall, KeepsWhatIsNotPartOfTheInstallAndWithItTheRoot) {
  testing::writeText(layout.root / "Documents" / "thesis.txt", "years of work");
  testing::writeText(layout.root / "notes.txt", "mine");
  // The suffix 12ab is not all digits, so the file does not pass for a replaced program and has to
  // be kept.
  testing::writeText(layout.root / "Ulvenor.old.exe.12ab", "not a process number");
  auto yes = makeNullUi(true);
  std::vector<fs::path> kept = uninstall(layout, *yes);
  // Sorted so that the test does not depend on the order of the result. Upper case sorts before
  // lower case, which puts notes.txt last.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<fs::path>{layout.root / "Documents", layout.root / "Ulvenor.old.exe.12ab",
                                         layout.root / "notes.txt"}));
  EXPECT_FALSE(fs::exists(layout.stateFile()));
  EXPECT_FALSE(fs::exists(layout.versionsDir()));
  EXPECT_FALSE(fs::exists(layout.bootstrapperExe()));
  // Once the scheduled removal has run, the root is still there with the user's files.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(testing::readText(layout.root / "Documents" / "thesis.txt"), "years of work");
  EXPECT_EQ(testing::readText(layout.root / "notes.txt"), "mine");
}

// The cases share one root and nothing restores it between them, so the one that spoils the state
// has to come last.
TEST_F(Uninstall, NoChangesWhenDeclinedBusyOrUnreadable) {
  struct Case {
    const char* name;
    bool answer;
    bool holdWorkLock;
    bool corruptState;
    std::string failure;
  } cases[] = {
      {"declined", false, false, false, "cancelled"},
      {"update running", true, true, false, "an Ulvenor update is running; try again when it finishes"},
      {"state unreadable", true, false, true, "install.json is unreadable; run with --repair"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so the lock is free again before the next case.
    std::optional<FileLock> held;
    if (c.holdWorkLock) held = tryLockFile(layout.workLock());
    if (c.corruptState) {
      // The backup is spoilt too, so that no readable copy of the state is left to fall back on.
      testing::writeText(layout.stateFile(), "[");
      testing::writeText(layout.stateBackup(), "{");
    }
    auto ui = makeNullUi(c.answer);
    EXPECT_EQ(failureOf([&] { uninstall(layout, *ui); }), c.failure);
    EXPECT_TRUE(fs::exists(shortcut));
    EXPECT_TRUE(fs::exists(layout.versionDir("1.0") / "app.exe"));
    EXPECT_TRUE(fs::exists(layout.stateFile()));
  }
  // The state is still corrupt here, yet declining gives Cancelled and not the unreadable error:
  // the question comes before that failure.
  auto no = makeNullUi(false);
  EXPECT_THROW(uninstall(layout, *no), Cancelled);
}

TEST(UninstallForeignFolder, AFolderWithoutAnInstallKeepsItsFiles) {
  testing::TempDir dir;
  const Layout home{dir.path() / "home"};
  testing::writeText(home.root / "Documents" / "thesis.txt", "years of work");
  // A log alone does not make the folder an install, and the refusal names Documents, not logs.
  testing::writeText(home.root / "logs" / "bootstrapper.log", "");
  auto yes = makeNullUi(true);
  EXPECT_EQ(failureOf([&] { uninstall(home, *yes); }),
            "Ulvenor is not installed in " + pathToUtf8(home.root) + "; refusing to delete " +
                pathToUtf8(home.root / "Documents"));
  EXPECT_EQ(testing::readText(home.root / "Documents" / "thesis.txt"), "years of work");
  // A root that does not exist gets the shorter message, as there is nothing to refuse to delete.
  EXPECT_EQ(failureOf([&] { uninstall(Layout{dir.path() / "missing"}, *yes); }),
            "Ulvenor is not installed in " + pathToUtf8(dir.path() / "missing"));
}

TEST(UninstallForeignFolder, LeftoversOfAnInstallAreStillCleared) {
  testing::TempDir dir;
  const Layout left{dir.path() / "Ulvenor"};
  // There is no install.json here; the names of the leftovers alone must be enough for uninstall()
  // to go ahead instead of throwing its refusal.
  testing::writeText(left.root / "Ulvenor.exe", "exe");
  testing::writeText(left.root / "Ulvenor.old.exe.1234", "old");
  testing::writeText(left.root / "cache" / "objects" / "x", "object");
  auto yes = makeNullUi(true);
  uninstall(left, *yes);
  EXPECT_FALSE(fs::exists(left.root / "cache"));
  EXPECT_FALSE(fs::exists(left.root / "Ulvenor.exe"));
}

// An empty refusal means the path is accepted. Characters such as & and ^ pass because the command
// line puts paths in quotes, while % and ! keep their meaning even there.
TEST(RootRemovalCommand, RefusesCharactersTheCommandProcessorInterprets) {
  struct Case {
    std::string root;
    std::string refusal;
  } cases[] = {
      {"C:\\Users\\Ann\\AppData\\Local\\Ulvenor", ""},
      {"C:\\Program Files (x86)\\Ulvenor [beta] {1}, v1.0 @home #2 $x=y; a+b~c 'q'", ""},
      {"C:\\Users\\J\xc3\xb6rg\\\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88", ""},
      {"C:\\a%PATH%b", "the path holds \"%\", which the command processor would interpret"},
      {"C:\\Tom & Jerry (old) ^1", ""},
      {"C:\\wow!", "the path holds \"!\", which the command processor would interpret"},
      {"C:\\a\"b", "the path holds \"\"\", which the command processor would interpret"},
      {"C:\\a|b", "the path holds \"|\", which the command processor would interpret"},
      {"C:\\a`b", "the path holds \"`\", which the command processor would interpret"},
      {std::string("C:\\a\tb"), "the path holds a control character"},
      {"", "the path is empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(commandLineRefusal(c.root), c.refusal) << c.root;
}

TEST(RootRemovalCommand, WaitsRemovesTheLeftoversThenTheRootIfEmpty) {
  const std::string root = "C:\\Users\\Ann\\Tom & Jerry";
  // Each kind has its own command: a directory goes with its contents, a file by del, and a link
  // by rmdir without /s, so what it points to is untouched. The root comes last, also without /s,
  // so it survives if anything is left in it. With /s, cmd strips only the outermost quotes, which
  // keeps those around each path, and "&" runs the next step even if one failed.
  EXPECT_EQ(rootRemovalCommandLine("C:\\Windows\\system32", root,
                                   {{root + "\\logs", EntryKind::Directory},
                                    {root + "\\Ulvenor.exe", EntryKind::File},
                                    {root + "\\cache", EntryKind::Link}}),
            "\"C:\\Windows\\system32\\cmd.exe\" /d /s /c \"ping -n 3 127.0.0.1 > nul & "
            "rmdir /s /q \"C:\\Users\\Ann\\Tom & Jerry\\logs\" & "
            "del /f /q \"C:\\Users\\Ann\\Tom & Jerry\\Ulvenor.exe\" & "
            "rmdir \"C:\\Users\\Ann\\Tom & Jerry\\cache\" & "
            "rmdir \"C:\\Users\\Ann\\Tom & Jerry\"\"");
}

}  // namespace
}  // namespace ulvenor::boot
