/*
 * Splits files into chunks, writes them as objects in a temporary store and checks both the
 * returned record and what lies on disk. Each test writes its input, lists the folder with
 * scanInputTree and passes one entry to storeFile, which fills the store's "objects" folder.
 * Objects are named by their content's digest, so storing the same bytes again adds nothing. The
 * tests share only the chunk sizes, since each has its own TempDir.
 */
#include <gtest/gtest.h>

#include "release/digest.h"
#include "tests/unit/test_support.h"
#include "tools/publish/file_chunking.h"
#include "tools/publish/input_tree.h"
#include "tools/publish/object_store.h"

namespace ulvenor::boot::publish {
namespace {
namespace fs = std::filesystem;
using boot::testing::TempDir;
using boot::testing::randomBytes;
using boot::testing::readText;
using boot::testing::writeText;

// Looks only at the top level of "objects" and throws if that folder is missing. A leftover
// temporary file would be counted too, and so break the comparison with objectsWritten().
std::size_t objectCount(const fs::path& tree) {
  std::size_t count = 0;
  for (auto& entry : fs::directory_iterator(tree / "objects")) count += entry.is_regular_file();
  return count;
}

const ChunkSizes kSmall{256, 1024, 4096};

TEST(PublishTreeWriter, ChunksReassembleTheFileAndEachObjectIsWrittenOnce) {
  TempDir dir;
  const std::string content = randomBytes(60000, 7);
  writeText(dir.path() / "in" / "data.bin", content);
  auto inputs = scanInputTree(dir.path() / "in", "application");
  ObjectStore store(dir.path() / "out");
  const Chunker chunker(kSmall);
  std::uint64_t reported = 0;
  // The callback must receive increments, not running totals, or this sum would exceed the file
  // size.
  StoredFile stored = storeFile(inputs.at(0), chunker, store, [&](std::uint64_t n) { reported += n; });
  EXPECT_EQ(reported, content.size());
  EXPECT_EQ(stored.size, content.size());
  EXPECT_EQ(stored.sha256, sha256Hex(content));
  // Even at 4096 bytes a chunk, 60000 bytes need 15 chunks.
  ASSERT_GT(stored.chunks.size(), 10u);
  std::string joined;
  for (const auto& chunk : stored.chunks) {
    std::string object = readText(dir.path() / "out" / "objects" / chunk.sha256);
    EXPECT_EQ(sha256Hex(object), chunk.sha256);
    EXPECT_EQ(object.size(), chunk.size);
    joined += object;
  }
  EXPECT_EQ(joined, content);
  EXPECT_EQ(store.objectsWritten(), objectCount(dir.path() / "out"));
  EXPECT_FALSE(fs::exists(dir.path() / "out" / "objects" / (stored.chunks[0].sha256 + ".tmp")));

  // A new store over the same folder has written nothing itself, so a count of 0 shows that it
  // found the objects on disk.
  ObjectStore again(dir.path() / "out");
  storeFile(inputs.at(0), chunker, again);
  EXPECT_EQ(again.objectsWritten(), 0u);
}

TEST(PublishTreeWriter, OneChangedByteAddsOnlyNearbyObjects) {
  TempDir dir;
  std::string content = randomBytes(200000, 8);
  writeText(dir.path() / "v1" / "data.bin", content);
  // XOR with a nonzero value always changes the byte and keeps the length.
  content[100000] ^= 0x5a;
  writeText(dir.path() / "v2" / "data.bin", content);
  ObjectStore store(dir.path() / "out");
  const Chunker chunker(kSmall);
  StoredFile first = storeFile(scanInputTree(dir.path() / "v1", "application").at(0), chunker, store);
  const auto afterFirst = store.objectsWritten();
  storeFile(scanInputTree(dir.path() / "v2", "application").at(0), chunker, store);
  // The counter is cumulative, hence the subtraction. At most two new objects means the cuts fall
  // back in line soon after the change.
  EXPECT_GE(store.objectsWritten() - afterFirst, 1u);
  EXPECT_LE(store.objectsWritten() - afterFirst, 2u);
  EXPECT_GT(first.chunks.size(), 50u);
}

TEST(PublishTreeWriter, FileThatFitsInTheLargestChunkIsOneObject) {
  TempDir dir;
  const std::string fits = randomBytes(kSmall.maximum, 9);
  const std::string over = randomBytes(kSmall.maximum + 1, 10);
  writeText(dir.path() / "in" / "fits.bin", fits);
  writeText(dir.path() / "in" / "over.bin", over);
  auto inputs = scanInputTree(dir.path() / "in", "application");
  ObjectStore store(dir.path() / "out");
  const Chunker chunker(kSmall);
  // The scan sorts by path, so index 0 is fits.bin and index 1 is over.bin, one byte longer.
  StoredFile one = storeFile(inputs.at(0), chunker, store);
  ASSERT_EQ(one.chunks.size(), 1u);
  EXPECT_EQ(one.chunks[0].sha256, sha256Hex(fits));  // named by the file's own digest
  EXPECT_EQ(one.chunks[0].size, fits.size());
  EXPECT_GT(storeFile(inputs.at(1), chunker, store).chunks.size(), 1u);
}

TEST(PublishTreeWriter, EmptyFileHasNoChunksAndNoObject) {
  TempDir dir;
  writeText(dir.path() / "in" / "empty", "");
  ObjectStore store(dir.path() / "out");
  StoredFile stored = storeFile(scanInputTree(dir.path() / "in", "application").at(0), Chunker(kSmall), store);
  EXPECT_EQ(stored.sha256, kEmptySha256);
  EXPECT_TRUE(stored.chunks.empty());
  EXPECT_EQ(store.objectsWritten(), 0u);
}

}  // namespace
}  // namespace ulvenor::boot::publish
