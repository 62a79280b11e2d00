/*
 * Checks the file helpers: reading with a size limit, atomic writing, renaming, copying, asking
 * for a size and removing trees. Each test builds its files in its own temporary folder and
 * compares both the content left on disk and the exact error text. The atomic write goes through a
 * file named like the target plus ".tmp", which is then moved over the target, and several tests
 * block one of these steps to show that the old content survives.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/text.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

// Gives the message of the Error thrown, or a marker text that matches no expected message. Other
// exception types pass through and fail the test.
template <typename Fn>
std::string errorOf(Fn&& fn) {
  try {
    fn();
  } catch (const Error& error) {
    return error.what();
  }
  return "(no Error)";
}

template <typename Fn>
SystemError systemErrorOf(Fn&& fn) {
  try {
    fn();
  } catch (const SystemError& error) {
    return error;
  }
  // The empty code counts as false, so a test that checks error.code() also fails when nothing was
  // thrown.
  return SystemError("(no SystemError)", std::error_code());
}

class ReadFileLimit : public ::testing::TestWithParam<std::size_t> {};

// Sizes around the 64 KiB block in which the file is read.
INSTANTIATE_TEST_SUITE_P(Sizes, ReadFileLimit, ::testing::Values(0, 1, 65535, 65536, 65537, 200000));

TEST_P(ReadFileLimit, ExactLimitPassesOneByteMoreFails) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "data.bin";
  std::string content(GetParam(), '\0');
  // Multiplying by an odd number runs through all 256 byte values, zero and line breaks included,
  // so a text-mode translation or a cut at a zero byte would show.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
  testing::writeText(file, content);

  // The limit is inclusive: a file of exactly that size is read.
  EXPECT_EQ(readFile(file, content.size()), content);
  EXPECT_EQ(readFile(file, content.size() + 1), content);
  // For an empty file size() - 1 would wrap around to the largest number and be no limit at all.
  if (!content.empty()) {
    EXPECT_EQ(errorOf([&] { readFile(file, content.size() - 1); }),
              pathToUtf8(file) + " is larger than expected");
  }
}

TEST(ReadFile, MissingFileIsNamed) {
  testing::TempDir dir;
  const fs::path missing = dir.path() / "missing.json";
  EXPECT_EQ(errorOf([&] { readFile(missing, kStateFileLimit); }), "cannot read " + pathToUtf8(missing));
}

TEST(WriteFileAtomic, CreatesTheDirectoryChainAndLeavesNoTemporary) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "a" / "b" / "c" / "install.json";
  writeFileAtomic(file, "{\"x\":1}");
  EXPECT_EQ(testing::readText(file), "{\"x\":1}");
  EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / "c" / "install.json.tmp"));

  writeFileAtomic(file, "");
  // With a limit of 0 only an empty file can be read, so this also proves the size.
  EXPECT_EQ(readFile(file, 0), "");
}

TEST(WriteFileAtomic, ReplacesContentAndOverwritesAStaleTemporary) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "state.json";
  // Longer than the new text, so leftovers of the old content would be seen.
  testing::writeText(file, "old content that is longer");
  testing::writeText(dir.path() / "state.json.tmp", "stale leftover of a crashed write");
  writeFileAtomic(file, "new");
  EXPECT_EQ(testing::readText(file), "new");
  EXPECT_FALSE(fs::exists(dir.path() / "state.json.tmp"));
}

TEST(WriteFileAtomic, UnwritableTemporaryKeepsTheOldContent) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "state.json";
  const fs::path temporary = dir.path() / "state.json.tmp";
  testing::writeText(file, "old");
  fs::create_directory(temporary);  // cannot be opened as a file
  // The message names the temporary file, because that is the one that could not be opened; the
  // target was not touched yet.
  EXPECT_EQ(errorOf([&] { writeFileAtomic(file, "new"); }), "cannot write " + pathToUtf8(temporary));
  EXPECT_EQ(testing::readText(file), "old");
}

TEST(WriteFileAtomic, FailedRenameNamesBothPathsAndKeepsTheTarget) {
  testing::TempDir dir;
  // A directory in the target's place cannot be replaced by a file.
  const fs::path target = dir.path() / "occupied";
  // This also creates the folder that occupies the target's place.
  testing::writeText(target / "inside.txt", "kept");
  SystemError error = systemErrorOf([&] { writeFileAtomic(target, "new"); });
  // The system's wording differs between platforms, so the expected text is built from the code in
  // the error itself.
  EXPECT_EQ(std::string(error.what()), "cannot move " + pathToUtf8(dir.path() / "occupied.tmp") + " to " +
                                           pathToUtf8(target) + ": " + errorCodeText(error.code()));
  // Needed as well, since the text comparison above would also hold for an error that carries no
  // code.
  EXPECT_TRUE(error.code());
  EXPECT_EQ(testing::readText(target / "inside.txt"), "kept");
}

TEST(WriteFileAtomic, MissingParentThatCannotBeCreatedNamesTheFolder) {
  testing::TempDir dir;
  testing::writeText(dir.path() / "plain-file", "x");
  SystemError error = systemErrorOf([&] { writeFileAtomic(dir.path() / "plain-file" / "sub" / "f.json", "new"); });
  EXPECT_EQ(std::string(error.what()), "cannot create the folder " + pathToUtf8(dir.path() / "plain-file" / "sub") +
                                           ": " + errorCodeText(error.code()));
  EXPECT_TRUE(error.code());
  EXPECT_EQ(testing::readText(dir.path() / "plain-file"), "x");
}

TEST(RenameReplacing, ReplacesAnExistingFile) {
  testing::TempDir dir;
  testing::writeText(dir.path() / "from", "new");
  testing::writeText(dir.path() / "to", "old");
  renameReplacing(dir.path() / "from", dir.path() / "to");
  EXPECT_EQ(testing::readText(dir.path() / "to"), "new");
  EXPECT_FALSE(fs::exists(dir.path() / "from"));
}

TEST(RenameReplacing, MissingSourceNamesBothPaths) {
  testing::TempDir dir;
  SystemError error = systemErrorOf([&] { renameReplacing(dir.path() / "nothing", dir.path() / "to"); });
  EXPECT_EQ(std::string(error.what()), "cannot move " + pathToUtf8(dir.path() / "nothing") + " to " +
                                           pathToUtf8(dir.path() / "to") + ": " + errorCodeText(error.code()));
  // Comparing with std::errc goes through the portable condition, so both Windows and POSIX codes
  // match.
  EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
}

TEST(CopyFile, CopiesManyBlocksAndReplacesTheDestination) {
  testing::TempDir dir;
  // 196731 bytes are three full 64 KiB blocks and a rest of 123.
  std::string content(3 * 65536 + 123, '\0');
  // 251 does not divide the block size: 65536 leaves 25, so each block starts at another value and
  // swapped or repeated blocks would show.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  testing::writeText(dir.path() / "source", content);
  // Longer than the source, so the copy has to cut off the old end.
  testing::writeText(dir.path() / "destination", std::string(500000, 'x'));
  copyFile(dir.path() / "source", dir.path() / "destination");
  EXPECT_EQ(testing::readText(dir.path() / "destination"), content);
  EXPECT_EQ(testing::readText(dir.path() / "source"), content);
}

TEST(RegularFileSize, IsTheSizeOfTheOpenFileAndEmptyForAFolder) {
  testing::TempDir dir;
  testing::writeText(dir.path() / "empty", "");
  testing::writeText(dir.path() / "some", std::string(70000, 's'));
  // The temporary owner keeps the stream open until the whole statement is done.
  EXPECT_EQ(regularFileSize(openFile(dir.path() / "empty", "rb").get()), 0u);
  FilePtr some = openFile(dir.path() / "some", "rb");
  // Asked of the file, not the path: a rename meanwhile changes nothing.
  fs::rename(dir.path() / "some", dir.path() / "moved");
  EXPECT_EQ(regularFileSize(some.get()), 70000u);
  fs::create_directory(dir.path() / "folder");
  // Windows does not open a folder as a stream at all.
  if (FilePtr folder = openFile(dir.path() / "folder", "rb")) {
    EXPECT_EQ(regularFileSize(folder.get()), std::nullopt);
  }
}

TEST(CopyFile, OntoItselfKeepsTheContent) {
  testing::TempDir dir;
  testing::writeText(dir.path() / "same", "content");
  // The same file under another spelling, so comparing path texts would not notice. Emptying the
  // destination before reading the source would lose the content.
  copyFile(dir.path() / "same", dir.path() / "." / "same");
  EXPECT_EQ(testing::readText(dir.path() / "same"), "content");
}

TEST(CopyFile, UnopenableEndsNameBothPaths) {
  testing::TempDir dir;
  testing::writeText(dir.path() / "source", "abc");
  const fs::path missingSource = dir.path() / "missing";
  const fs::path destination = dir.path() / "destination";
  const fs::path noDirectory = dir.path() / "no-such-dir" / "destination";
  EXPECT_EQ(errorOf([&] { copyFile(missingSource, destination); }),
            "cannot copy " + pathToUtf8(missingSource) + " to " + pathToUtf8(destination));
  // A source that cannot be opened must not leave an empty destination behind.
  EXPECT_FALSE(fs::exists(destination));
  // Unlike the atomic write, copying does not create missing folders.
  EXPECT_EQ(errorOf([&] { copyFile(dir.path() / "source", noDirectory); }),
            "cannot copy " + pathToUtf8(dir.path() / "source") + " to " + pathToUtf8(noDirectory));
}

TEST(RemoveTree, MissingPathCountsAsRemoved) {
  testing::TempDir dir;
  EXPECT_TRUE(removeTree(dir.path() / "missing"));
  // Here the parent is missing too, which Windows reports with a different error code than a
  // missing last part.
  EXPECT_TRUE(removeTree(dir.path() / "missing" / "deeper"));
}

TEST(RemoveTree, RemovesAFileAndANestedTreeWithReadOnlyEntries) {
  testing::TempDir dir;
  testing::writeText(dir.path() / "single", "x");
  EXPECT_TRUE(removeTree(dir.path() / "single"));
  EXPECT_FALSE(fs::exists(dir.path() / "single"));

  const fs::path tree = dir.path() / "tree";
  testing::writeText(tree / "a" / "b" / "c.txt", "c");
  testing::writeText(tree / "a" / "locked.txt", "r");
  fs::create_directories(tree / "empty");
  fs::permissions(tree / "a" / "locked.txt", fs::perms::owner_read);
  // On POSIX, deleting c.txt needs write permission on its folder, so the removal has to restore
  // that permission first. On Windows the read-only file is the obstacle.
  fs::permissions(tree / "a" / "b", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(removeTree(tree));
  EXPECT_FALSE(fs::exists(tree));
  // The removal must stop at the tree and leave its parent alone.
  EXPECT_TRUE(fs::exists(dir.path()));
}

}  // namespace
}  // namespace ulvenor::boot
