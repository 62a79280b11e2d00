#include "engine/early_assembly.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "release/digest.h"
#include "tests/unit/test_support.h"
#include "transfer/object_cache.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;
using Digests = std::set<std::string, std::less<>>;

class EarlyAssemblyTest : public ::testing::Test {
 protected:
  fs::path objects() const { return dir_.path() / "objects"; }

  // Puts the bytes into the cache as the object of their digest, as a download does.
  std::string cache(const std::string& bytes) {
    const std::string sha256 = sha256Hex(bytes);
    fs::create_directories(objectPath(objects(), sha256).parent_path());
    testing::writeText(objectPath(objects(), sha256), bytes);
    return sha256;
  }

  testing::TempDir dir_;
};

// Files are built once all their chunks are in: some held from the start,
// the others as the download announces them; a chunk named twice counts once.
TEST_F(EarlyAssemblyTest, AFileIsBuiltOnceAllItsChunksAreIn) {
  const FileEntry partlyHeld = testing::fileOfParts("a.bin", {"held part ", "coming part"});
  const FileEntry repeated = testing::fileOfParts("b.bin", {"twice ", "once ", "twice "});
  const FileEntry incomplete = testing::fileOfParts("c.bin", {"arrives ", "never arrives"});
  cache("held part ");
  const Digests coming{sha256Hex("coming part"), sha256Hex("twice "), sha256Hex("once "), sha256Hex("arrives "),
                       sha256Hex("never arrives")};
  EarlyAssembly early(objects(), {&partlyHeld, &repeated, &incomplete}, coming);
  for (const char* part : {"coming part", "twice ", "once ", "arrives "}) early.objectReady(cache(part));
  early.objectReady(sha256Hex("unrelated"));

  EXPECT_EQ(early.finish(), (Digests{partlyHeld.sha256, repeated.sha256}));
  for (const FileEntry* made : {&partlyHeld, &repeated}) {
    EXPECT_TRUE(fileHasDigest(objectPath(objects(), made->sha256), made->size, made->sha256)) << made->path;
  }
  EXPECT_FALSE(objectExists(objects(), incomplete.sha256));
}

// A chunk whose object does not hold its bytes leaves the file to the build,
// with nothing of the attempt in the cache.
TEST_F(EarlyAssemblyTest, AFileThatDoesNotMatchItsDigestIsNotMade) {
  const FileEntry spoilt = testing::fileOfParts("a.bin", {"first ", "second"});
  const std::string second = sha256Hex("second");
  EarlyAssembly early(objects(), {&spoilt}, Digests{second});
  cache("first ");
  testing::writeText(objectPath(objects(), second), "SECOND");
  early.objectReady(second);

  EXPECT_TRUE(early.finish().empty());
  EXPECT_FALSE(objectExists(objects(), spoilt.sha256));
  EXPECT_FALSE(fs::exists(decodingPath(objects(), spoilt.sha256)));
}

// A download that fails leaves waiting files behind: the thread ends with it.
TEST_F(EarlyAssemblyTest, AnAbandonedAssemblyEndsWithoutWaitingForChunks) {
  const FileEntry waiting = testing::fileOfParts("a.bin", {"one ", "two"});
  {
    EarlyAssembly early(objects(), {&waiting}, Digests{sha256Hex("one "), sha256Hex("two")});
    early.objectReady(cache("one "));
  }
  EXPECT_FALSE(objectExists(objects(), waiting.sha256));
}

}  // namespace
}  // namespace ulvenor::boot
