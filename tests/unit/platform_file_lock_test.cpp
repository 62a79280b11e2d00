/*
 * Checks the file lock that keeps processes, and threads within one process, from working on the
 * same root at once. For tests across processes this executable starts itself with --child and the
 * name of a child function, and the two sides signal through files: "ready" tells the parent that
 * the lock is taken, "release" tells the child to let go. The child's exit code carries its
 * result. A held lock gives an empty result, while a lock file that cannot be opened or created
 * throws.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/error.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

// Polls every 10 ms up to 6000 times, so it gives up after about 60 seconds and a stuck partner
// cannot hang the run.
bool waitForFile(const fs::path& path) {
  for (int i = 0; i < 6000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Takes the lock, announces it through the "ready" file and holds it until the
// "release" file appears.
ULVENOR_TEST_CHILD(hold_lock) {
  std::optional<FileLock> lock = tryLockFile(pathFromUtf8(args.at(0)));
  // Exit codes: 2 means the lock was refused, 3 that the release file never came, 0 that all went
  // well.
  if (!lock) return 2;
  // Written only once the lock is held, since the parent takes this file as proof of it.
  testing::writeText(pathFromUtf8(args.at(1)), "");
  return waitForFile(pathFromUtf8(args.at(2))) ? 0 : 3;
}

// Ends without running any destructor, as a crash would.
ULVENOR_TEST_CHILD(lock_and_vanish) {
  std::optional<FileLock> lock = tryLockFile(pathFromUtf8(args.at(0)));
  // The lock object is never destroyed, so only the system can free the lock when the process
  // ends.
  std::_Exit(lock ? 0 : 2);
}

TEST(FileLock, VanishedHolderLeavesTheLockFree) {
  testing::TempDir dir;
  const fs::path path = dir.path() / ".work.lock";
  ProcessSpec spec;
  spec.args = {"--child", "lock_and_vanish", pathToUtf8(path)};
  ProcessHandle child = startProcess(ownExecutablePath(), spec);
  // Exit code 0 shows that the child really held the lock; without this the next check would prove
  // nothing.
  ASSERT_EQ(waitForExit(child, 60000), 0u);
  EXPECT_TRUE(lockFileWithin(path, 5000).has_value());
}

TEST(FileLock, OtherProcessHoldsTheLockUntilItEnds) {
  testing::TempDir dir;
  // The folder "root" does not exist yet; the child's attempt creates it.
  const fs::path path = dir.path() / "root" / ".work.lock";
  const fs::path ready = dir.path() / "ready";
  const fs::path release = dir.path() / "release";
  ProcessSpec spec;
  spec.args = {"--child", "hold_lock", pathToUtf8(path), pathToUtf8(ready), pathToUtf8(release)};
  ProcessHandle child = startProcess(ownExecutablePath(), spec);
  ASSERT_TRUE(waitForFile(ready)) << "child never took the lock";

  EXPECT_FALSE(tryLockFile(path).has_value());
  EXPECT_FALSE(lockFileWithin(path, 100).has_value());
  // The order matters: release, wait for the child to end, then try. A single try is enough by
  // then, because the child has gone.
  testing::writeText(release, "");
  EXPECT_EQ(waitForExit(child, 60000), 0u);
  EXPECT_TRUE(tryLockFile(path).has_value());
}

TEST(FileLock, ChildIsRefusedWhileThisProcessHoldsTheLock) {
  testing::TempDir dir;
  const fs::path path = dir.path() / ".state.lock";
  std::optional<FileLock> held = tryLockFile(path);
  ASSERT_TRUE(held.has_value());
  ProcessSpec spec;
  // The child needs the last two paths only if it gets the lock, which would be the failure here.
  spec.args = {"--child", "hold_lock", pathToUtf8(path), pathToUtf8(dir.path() / "ready"),
               pathToUtf8(dir.path() / "release")};
  ProcessHandle child = startProcess(ownExecutablePath(), spec);
  EXPECT_EQ(waitForExit(child, 60000), 2u);
}

TEST(FileLock, CreatesTheDirectoryChainAndAnEmptyFile) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "root" / "sub" / ".state.lock";
  std::optional<FileLock> lock = tryLockFile(path);
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST(FileLock, SecondHolderIsRefusedUntilTheFirstIsDestroyed) {
  testing::TempDir dir;
  const fs::path path = dir.path() / ".work.lock";
  std::optional<FileLock> first = tryLockFile(path);
  ASSERT_TRUE(first.has_value());
  // The second attempt comes from the same process, so a lock that counts per process, such as a
  // POSIX fcntl lock, would wrongly succeed.
  EXPECT_FALSE(tryLockFile(path).has_value());
  // A refused attempt must not disturb the holder.
  EXPECT_FALSE(tryLockFile(path).has_value());
  first.reset();
  EXPECT_TRUE(tryLockFile(path).has_value());
}

TEST(FileLock, OtherThreadIsRefusedWhileHeld) {
  testing::TempDir dir;
  const fs::path path = dir.path() / ".state.lock";
  std::optional<FileLock> held = tryLockFile(path);
  ASSERT_TRUE(held.has_value());
  bool otherGotIt = true;
  // Joined at once, so the flag is read only after the thread has written it.
  std::thread([&] { otherGotIt = tryLockFile(path).has_value(); }).join();
  EXPECT_FALSE(otherGotIt);
  held.reset();
  std::thread([&] { otherGotIt = tryLockFile(path).has_value(); }).join();
  EXPECT_TRUE(otherGotIt);
}

TEST(FileLock, MovedLockStaysHeldAndIsReleasedOnce) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "moved.lock";
  const fs::path other = dir.path() / "other.lock";
  std::optional<FileLock> first = tryLockFile(path);
  ASSERT_TRUE(first.has_value());
  FileLock moved = std::move(*first);
  first.reset();  // the moved-from owner releases nothing
  EXPECT_FALSE(tryLockFile(path).has_value());

  std::optional<FileLock> second = tryLockFile(other);
  ASSERT_TRUE(second.has_value());
  moved = std::move(*second);  // gives up the first lock, takes over the second
  // The lock won here is a temporary and is freed at the end of the statement.
  EXPECT_TRUE(tryLockFile(path).has_value());
  EXPECT_FALSE(tryLockFile(other).has_value());
}

TEST(FileLock, WithinReturnsNoneWhileHeldAndTheLockWhenFree) {
  testing::TempDir dir;
  const fs::path path = dir.path() / ".state.lock";
  std::optional<FileLock> held = tryLockFile(path);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(lockFileWithin(path, 0).has_value());
  EXPECT_FALSE(lockFileWithin(path, 120).has_value());
  held.reset();
  EXPECT_TRUE(lockFileWithin(path, 120).has_value());
}

TEST(FileLock, WithinGetsTheLockOnceAnotherThreadLetsGo) {
  testing::TempDir dir;
  const fs::path path = dir.path() / ".state.lock";
  std::optional<FileLock> held = tryLockFile(path);
  ASSERT_TRUE(held.has_value());
  // Until the join, only this thread touches the held lock.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held.reset();
  });
  // The 60000 ms are an upper bound; the call should return soon after the release at about 100
  // ms.
  std::optional<FileLock> waited = lockFileWithin(path, 60000);
  releaser.join();
  EXPECT_TRUE(waited.has_value());
}

TEST(FileLock, DirectoryInThePlaceOfTheFileCannotBeOpened) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "lock-dir";
  fs::create_directories(path);
  try {
    // A folder is not a lock held by someone else, so this must throw and not return an empty
    // result, which callers would read as "try again later".
    tryLockFile(path);
    ADD_FAILURE() << "no failure";
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()).rfind("cannot open lock file: ", 0), 0u) << error.what();
  }
}

TEST(FileLock, UncreatableDirectoryNamesTheFolder) {
  testing::TempDir dir;
  // A plain file in the middle of the path makes it impossible to create the folders below it.
  testing::writeText(dir.path() / "plain-file", "x");
  try {
    tryLockFile(dir.path() / "plain-file" / "sub" / ".state.lock");
    ADD_FAILURE() << "no failure";
  } catch (const SystemError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("cannot create the folder ", 0), 0u) << error.what();
  }
}

}  // namespace
}  // namespace ulvenor::boot
