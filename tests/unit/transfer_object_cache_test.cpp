/*
 * Checks how chunks, cached as objects under their SHA-256, get into the cache and out of it into
 * files. An object arrives when a finished partial file is committed or when a range of a local
 * file is seeded; it leaves by being copied into an assembled file or moved whole to its target.
 * Each test has its own temporary directory, where the cache folder does not exist until something
 * writes to it. Several tests plant bytes under a digest they do not have, then look at both the
 * result and the files left behind.
 */
#include "transfer/object_cache.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/text.h"
#include "release/digest.h"
#include "tests/unit/test_support.h"
#include "transfer/file_assembly.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

Chunk chunkOf(const std::string& bytes) { return Chunk{sha256Hex(bytes), bytes.size(), std::nullopt}; }

class ObjectCacheTest : public ::testing::Test {
 protected:
  fs::path objects() const { return dir_.path() / "cache" / "objects"; }
  // Writes straight to the object's final path, with no partial file or commit, so the assembly
  // tests depend on neither.
  Chunk store(const std::string& bytes) {
    Chunk chunk = chunkOf(bytes);
    testing::writeText(objectPath(objects(), chunk.sha256), bytes);
    return chunk;
  }

  testing::TempDir dir_;
};

TEST_F(ObjectCacheTest, PathsSpreadByTheFirstTwoHashCharacters) {
  // 2 + 62 characters give the 64 of a SHA-256 in hex.
  std::string hash = "ab" + std::string(62, '7');
  EXPECT_EQ(objectPath(objects(), hash), objects() / "ab" / hash);
  EXPECT_EQ(partialPath(objects(), hash), objects() / "ab" / (hash + ".part"));
  EXPECT_EQ(decodingPath(objects(), hash), objects() / "ab" / (hash + ".decoding"));
}

TEST_F(ObjectCacheTest, OnlyARegularFileCountsAsAnObject) {
  std::string hash = sha256Hex("x");
  EXPECT_FALSE(objectExists(objects(), hash));
  testing::writeText(partialPath(objects(), hash), "x");
  EXPECT_FALSE(objectExists(objects(), hash));
  // A directory at the object's path exists but is not a regular file. It has to go again before
  // the commit, which then uses the partial file written above.
  fs::create_directories(objectPath(objects(), hash));
  EXPECT_FALSE(objectExists(objects(), hash));
  fs::remove(objectPath(objects(), hash));
  commitObject(objects(), hash);
  EXPECT_TRUE(objectExists(objects(), hash));
  EXPECT_FALSE(fs::exists(partialPath(objects(), hash)));
}

TEST_F(ObjectCacheTest, CommitReplacesAnExistingObject) {
  std::string hash = sha256Hex("new");
  // The old bytes do not match the hash they lie under; the commit must replace them, not keep the
  // object because its path is taken.
  testing::writeText(objectPath(objects(), hash), "old");
  testing::writeText(partialPath(objects(), hash), "new");
  commitObject(objects(), hash);
  EXPECT_EQ(testing::readText(objectPath(objects(), hash)), "new");
}

TEST_F(ObjectCacheTest, SeedNeedsTheWholeRangeInTheSource) {
  Chunk chunk = chunkOf("ABCDE");
  auto shortSource = dir_.path() / "short";
  // 14 bytes, while offset 10 plus 5 chunk bytes needs 15: the range is one byte short.
  testing::writeText(shortSource, "0123456789ABCD");
  EXPECT_FALSE(seedObject(objects(), chunk, shortSource, 10));
  // A refused seed creates nothing, not even the cache folder.
  EXPECT_FALSE(fs::exists(objects()));
  EXPECT_FALSE(seedObject(objects(), chunk, dir_.path() / "missing", 0));
  EXPECT_FALSE(fs::exists(objects()));
}

TEST_F(ObjectCacheTest, SeedCopiesTheRangeWhenItsDigestMatches) {
  auto source = dir_.path() / "source";
  testing::writeText(source, "0123456789ABCDE");
  Chunk chunk = chunkOf("ABCDE");
  EXPECT_TRUE(seedObject(objects(), chunk, source, 10));
  EXPECT_EQ(testing::readText(objectPath(objects(), chunk.sha256)), "ABCDE");
  EXPECT_FALSE(fs::exists(partialPath(objects(), chunk.sha256)));
}

TEST_F(ObjectCacheTest, SeedRefusesOtherBytes) {
  auto source = dir_.path() / "source";
  // The range is complete and only its last byte differs, so the digest has to catch it.
  testing::writeText(source, "0123456789ABCDX");
  Chunk chunk = chunkOf("ABCDE");
  EXPECT_FALSE(seedObject(objects(), chunk, source, 10));
  EXPECT_FALSE(objectExists(objects(), chunk.sha256));
  EXPECT_FALSE(fs::exists(partialPath(objects(), chunk.sha256)));
}

// A rerun tries the chunk's place in what the stopped run left before it
// resumes the chunk's download: other bytes there must not cost that download.
TEST_F(ObjectCacheTest, SeedLeavesAStartedDownloadAsItWas) {
  auto source = dir_.path() / "source";
  Chunk chunk = chunkOf("ABCDE");
  testing::writeText(partialPath(objects(), chunk.sha256), "ABC");
  // The zero bytes are built by count because a literal would end at the first of them. All five
  // lie inside the file, so the range can be read and fails on its digest.
  testing::writeText(source, std::string("0123456789") + std::string(5, '\0'));  // a hole where it goes
  EXPECT_FALSE(seedObject(objects(), chunk, source, 10));
  EXPECT_EQ(testing::readText(partialPath(objects(), chunk.sha256)), "ABC");
  EXPECT_FALSE(fs::exists(decodingPath(objects(), chunk.sha256)));

  testing::writeText(source, "0123456789ABCDE");
  // Seeding succeeds although the partial file with "ABC" is still there.
  EXPECT_TRUE(seedObject(objects(), chunk, source, 10));
  EXPECT_EQ(testing::readText(objectPath(objects(), chunk.sha256)), "ABCDE");
}

TEST_F(ObjectCacheTest, AssemblesChunksInOrderIntoNewDirectories) {
  store("abc");
  store("de");
  auto target = dir_.path() / "version" / "bin" / "app.dat";
  assembleFile(testing::fileOfParts("bin/app.dat", {"abc", "de"}), target, objects());
  EXPECT_EQ(testing::readText(target), "abcde");
}

TEST_F(ObjectCacheTest, AssemblesLargeObjectsAcrossCopyBlocks) {
  std::string big(3 * 1048576 + 17, '\0');
  // The first term repeats every 256 bytes; the second shifts the pattern by one every 4096. Byte
  // 0 is 0 and byte 4096 is 1, so neighbouring 4096-byte blocks differ.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 12));
  store(big);
  store("tail");
  auto target = dir_.path() / "big.bin";
  assembleFile(testing::fileOfParts("big.bin", {big, "tail"}), target, objects());
  EXPECT_EQ(testing::readText(target), big + "tail");
}

TEST_F(ObjectCacheTest, EmptyFileHasNoChunks) {
  auto target = dir_.path() / "empty";
  // The old content must be cut to nothing even though there is no chunk to write.
  testing::writeText(target, "stale");
  FileEntry entry = testing::fileOfParts("empty", {});
  ASSERT_EQ(entry.sha256, kEmptySha256);
  assembleFile(entry, target, objects());
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(ObjectCacheTest, AnyMismatchLeavesNoTarget) {
  store("abc");
  store("de");
  FileEntry swapped = testing::fileOfParts("f.dat", {"abc", "de"});
  // Only the chunk order changes; the entry keeps the digest of "abcde".
  std::swap(swapped.chunks[0], swapped.chunks[1]);
  FileEntry missing = testing::fileOfParts("f.dat", {"abc", "xyz"});
  FileEntry wrongSize = testing::fileOfParts("f.dat", {"abc", "de"});
  testing::writeText(objectPath(objects(), wrongSize.chunks[1].sha256), "dee");
  wrongSize.chunks[1].size = 2;
  struct Case {
    const char* name;
    FileEntry entry;
  } cases[] = {{"swapped", swapped}, {"missing", missing}, {"wrong size", wrongSize}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = dir_.path() / "out" / "f.dat";
    try {
      assembleFile(c.entry, target, objects());
      ADD_FAILURE();
    } catch (const Error& error) {
      // A missing object gives the same message as wrong content, and the message names the
      // entry's path, not the target.
      EXPECT_EQ(std::string(error.what()), "assembled f.dat does not match its manifest hash");
    }
    EXPECT_FALSE(fs::exists(target));
  }
}

TEST_F(ObjectCacheTest, WholeFileObjectMovesIntoPlace) {
  // With a single chunk, the chunk's digest is also the file's, so the stored object is the whole
  // file.
  const Chunk chunk = store("whole file");
  auto target = dir_.path() / "version" / "lib" / "a.dll";
  fs::create_directories(target.parent_path());
  moveWholeFileObject(testing::fileOfParts("lib/a.dll", {"whole file"}), target, objects());
  EXPECT_EQ(testing::readText(target), "whole file");
  // The object is moved, not copied: the cache no longer has it afterwards.
  EXPECT_FALSE(objectExists(objects(), chunk.sha256));
}

TEST_F(ObjectCacheTest, WholeFileObjectThatChangedInTheCacheIsNotMoved) {
  FileEntry damaged = testing::fileOfParts("a.dll", {"whole file"});
  testing::writeText(objectPath(objects(), damaged.sha256), "WHOLE FILE");  // same size, other bytes
  FileEntry shortened = testing::fileOfParts("b.dll", {"longer file"});
  testing::writeText(objectPath(objects(), shortened.sha256), "longer");
  // Both chunks are intact in the cache, but a move can place just one object, so this entry is
  // refused, not assembled.
  store("ab");
  store("c");
  FileEntry twoChunks = testing::fileOfParts("c.dll", {"ab", "c"});
  struct Case {
    const char* name;
    FileEntry entry;
  } cases[] = {{"other bytes", damaged}, {"other size", shortened}, {"missing", testing::fileOfParts("a.dll", {"nowhere"})},
               {"not one chunk", twoChunks}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = dir_.path() / "out" / c.entry.path;
    EXPECT_EQ(testing::failureOf([&] { moveWholeFileObject(c.entry, target, objects()); }),
              "assembled " + c.entry.path + " does not match its manifest hash");
    EXPECT_FALSE(fs::exists(target));
  }
}

TEST_F(ObjectCacheTest, AnObjectCheckedThisRunMovesWithoutBeingReadAgain) {
  // Same size, other bytes: only a read finds that, and only a recheck reads.
  const FileEntry entry = testing::fileOfParts("a.dll", {"whole file"});
  struct Case {
    const char* name;
    // CheckedThisRun skips the digest but not the size: "WHOLE FILE" has the expected 10 bytes and
    // moves, "whole" has 5 and does not.
    ObjectTrust trust;
    std::string cached;
    bool moved;
  } cases[] = {{"rechecked", ObjectTrust::Recheck, "WHOLE FILE", false},
               {"checked this run", ObjectTrust::CheckedThisRun, "WHOLE FILE", true},
               {"checked this run, other size", ObjectTrust::CheckedThisRun, "whole", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, since a successful move takes the object out of the cache. The
    // target folder differs per case too, so an earlier result cannot be mistaken for this one.
    testing::writeText(objectPath(objects(), entry.sha256), c.cached);
    auto target = dir_.path() / "out" / c.name / entry.path;
    fs::create_directories(target.parent_path());
    const std::string failure = testing::failureOf([&] { moveWholeFileObject(entry, target, objects(), c.trust); });
    EXPECT_EQ(failure == "(no failure)", c.moved) << failure;
    EXPECT_EQ(fs::exists(target), c.moved);
  }
}

TEST_F(ObjectCacheTest, UnwritableTargetIsReported) {
  auto target = dir_.path() / "taken";
  // A directory stands where the file should go. The entry has no chunks, so no cached object can
  // be the cause of the failure.
  fs::create_directories(target);
  try {
    assembleFile(testing::fileOfParts("taken", {}), target, objects());
    ADD_FAILURE();
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()), "cannot create " + pathToUtf8(target));
  }
}

}  // namespace
}  // namespace ulvenor::boot
