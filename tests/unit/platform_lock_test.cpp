/*
 * Exercises the exclusive lock that tryLockFile and lockFileWithin hand out as an optional
 * FileLock. The lock lasts as long as its owner: destroying the FileLock or assigning another one
 * to it frees the file for the next caller. A lock held elsewhere gives an empty optional, while a
 * lock file that cannot be opened or placed raises an exception. Each test uses its own path in a
 * TempDir, so the tests do not compete with each other.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/error.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

TEST(FileLock, CreatesTheDirectoryChainAndAnEmptyFile) {
  testing::TempDir dir;
  // Neither "root" nor "sub" exists yet; taking the lock has to create both.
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
  // The refusal applies within one process and one thread too, so the lock cannot be taken
  // recursively.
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
  // Starts as the opposite of the expected answer, so the thread must really have stored its
  // result.
  bool otherGotIt = true;
  // Joining at once makes the result visible here and means that no two threads use the flag at
  // the same time.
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
  // The optional still holds a FileLock after this, only a moved-from one, which the reset below
  // destroys.
  FileLock moved = std::move(*first);
  first.reset();  // the moved-from owner releases nothing
  EXPECT_FALSE(tryLockFile(path).has_value());

  std::optional<FileLock> second = tryLockFile(other);
  ASSERT_TRUE(second.has_value());
  moved = std::move(*second);  // gives up the first lock, takes over the second
  // The lock won here is a temporary and is released again at the end of the statement.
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
  // The main thread does not touch held until the join, so the reset here does not race with it.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held.reset();
  });
  // The limit is generous on purpose of slow machines; the call should return soon after the
  // releaser lets go.
  std::optional<FileLock> waited = lockFileWithin(path, 60000);
  releaser.join();
  EXPECT_TRUE(waited.has_value());
}

TEST(FileLock, DirectoryInThePlaceOfTheFileCannotBeOpened) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "lock-dir";
  fs::create_directories(path);
  try {
    tryLockFile(path);
    ADD_FAILURE() << "no failure";
  } catch (const Error& error) {
    // rfind with position 0 matches only at the start, so this is a prefix check; the text after
    // it may vary.
    EXPECT_EQ(std::string(error.what()).rfind("cannot open lock file: ", 0), 0u) << error.what();
  }
}

TEST(FileLock, UncreatableDirectoryRaisesCreateDirectories) {
  testing::TempDir dir;
  testing::writeText(dir.path() / "plain-file", "x");
  try {
    // A regular file stands where a directory is needed, so the chain cannot be made. The error
    // keeps its filesystem_error type instead of becoming an Error.
    tryLockFile(dir.path() / "plain-file" / "sub" / ".state.lock");
    ADD_FAILURE() << "no failure";
  } catch (const fs::filesystem_error& error) {
    EXPECT_NE(std::string(error.what()).find("create_directories"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace ulvenor::boot
