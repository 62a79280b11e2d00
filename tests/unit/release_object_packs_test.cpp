/*
 * Checks how the "packs" member of a release manifest is parsed and validated. A pack lists stored
 * objects by digest; the parser matches each digest to a chunk of the listed files, works out
 * where the object lies in the pack, and compares the pack's size with the sum. The tests build a
 * pack list with pack(), insert it with manifestWithPacks(), and run the result through
 * parseReleaseManifest.
 */
#include "release/object_packs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "release/digest.h"
#include "release/release_manifest.h"
#include "tests/unit/release_test_support.h"

namespace ulvenor::boot {
namespace {

using testing::failureOf;

constexpr const char* kPlatform = "win-x86_64";
// The fixture's chunks: bin/Ulvenor.exe is kFirst then kSecond; the other files are kFirst.
const std::string kFirst = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kSecond = "f6ee0c06d8e8b4d1a9a8a8c7cbd2b3b2b7c1b4f6c2a8e1d7a6b3c4d5e6f7a8b9";
// Digests made from descriptive texts are enough, because the parser handles only metadata: no
// pack or chunk bytes exist in these tests.
const std::string kSecondCompressed = sha256Hex("compressed second chunk");
const std::string kPackDigest = sha256Hex("a pack");
const std::string kLarge = sha256Hex("a large file");

// The fixture manifest; the second chunk of bin/Ulvenor.exe has a 2-byte
// compressed form, and big.bin is one chunk too large for a pack.
Json manifestWithPacks(const Json& packs) {
  Json document = Json::parse(testing::releaseFixture("manifest.json"));
  // Relies on the fixture's first file having at least two chunks. With this member set, a pack
  // must refer to the chunk by its compressed digest; kSecond is then refused.
  document["files"][0]["chunks"][1]["zstd"] = {{"sha256", kSecondCompressed}, {"size", 2}};
  // One byte over the limit for packed chunks. The entry has no "chunks" member, so the file as a
  // whole stands as its single chunk.
  document["files"].push_back({{"path", "big.bin"}, {"size", kMaxPackedChunk + 1}, {"sha256", kLarge}});
  document["packs"] = packs;
  return document;
}

// `size` must equal the sum of the stored sizes of `objects` for the pack to be accepted.
Json pack(const Json& objects, std::uint64_t size, const std::string& sha256 = kPackDigest) {
  return {{"sha256", sha256}, {"size", size}, {"objects", objects}};
}

// An object's offset is the sum of the stored sizes before it: the compressed chunk takes bytes 0
// and 1, so kFirst starts at 2 and the pack ends at 2 + 3 = 5.
TEST(ObjectPacks, ListEachObjectWithItsChunkAndOffset) {
  // kFirst is in both packs, which shows that one object may be listed by more than one pack.
  const ReleaseManifest manifest = parseReleaseManifest(
      manifestWithPacks(Json::array({pack({kSecondCompressed, kFirst}, 5), pack({kFirst}, 3)})).dump(), "",
      kPlatform);
  ASSERT_EQ(manifest.packs.size(), 2u);
  const Pack& first = manifest.packs[0];
  EXPECT_EQ(first.object.sha256, kPackDigest);
  EXPECT_EQ(first.object.size, 5u);
  ASSERT_EQ(first.objects.size(), 2u);
  // A chunk with a compressed form is packed in that form.
  EXPECT_EQ(first.objects[0].chunk.sha256, kSecond);
  EXPECT_EQ(first.objects[0].storedSha256(), kSecondCompressed);
  EXPECT_EQ(first.objects[0].offset, 0u);
  EXPECT_EQ(first.objects[0].storedSize(), 2u);
  EXPECT_EQ(first.objects[1].chunk.sha256, kFirst);
  EXPECT_EQ(first.objects[1].storedSha256(), kFirst);
  EXPECT_EQ(first.objects[1].offset, 2u);
  EXPECT_EQ(first.objects[1].storedSize(), 3u);
}

// An empty list and a missing member give the same result, so manifests without packs remain
// valid.
TEST(ObjectPacks, AbsentMeansNone) {
  Json document = manifestWithPacks(Json::array());
  EXPECT_TRUE(parseReleaseManifest(document.dump(), "", kPlatform).packs.empty());
  document.erase("packs");
  EXPECT_TRUE(parseReleaseManifest(document.dump(), "", kPlatform).packs.empty());
}

TEST(ObjectPacks, Rejections) {
  // `packs` becomes the whole "packs" member, which lets a row supply something that is not even a
  // list.
  const struct {
    const char* what;
    Json packs;
    std::string message;
  } cases[] = {
      {"not a list", Json::object(), "release manifest packs is not an array"},
      {"not an object", Json::array({kFirst}), "release manifest pack is not an object"},
      {"bad digest", Json::array({pack({kFirst}, 3, "ABC")}), "release manifest pack has an invalid hash or size"},
      {"no bytes", Json::array({pack({kFirst}, 0)}), "release manifest pack has an invalid hash or size"},
      {"no objects", Json::array({{{"sha256", kPackDigest}, {"size", 3}}}), "release manifest pack is missing \"objects\""},
      {"objects not a list", Json::array({pack(kFirst, 3)}), "release manifest pack objects is not a list of objects"},
      {"empty list", Json::array({pack(Json::array(), 3)}), "release manifest pack objects is not a list of objects"},
      {"object not a digest", Json::array({pack({3}, 3)}), "release manifest pack objects is not a list of objects"},
      {"unknown object", Json::array({pack({sha256Hex("x")}, 3)}),
       "release manifest pack holds an object the release does not list"},
      {"plain form of a compressed chunk", Json::array({pack({kSecond}, 3)}),
       "release manifest pack holds an object the release does not list"},
      {"chunk too large", Json::array({pack({kLarge}, kMaxPackedChunk + 1)}),
       "release manifest pack holds an object the release does not list"},
      {"size too small", Json::array({pack({kFirst, kFirst}, 5)}), "release manifest pack size differs from its objects"},
      {"size too large", Json::array({pack({kFirst}, 4)}), "release manifest pack size differs from its objects"},
  };
  // The last two rows miss the sum from either side: two objects of 3 bytes need 6 but claim 5,
  // and one needs 3 but claims 4. The oversized chunk is refused even though its pack size is
  // right.
  for (const auto& c : cases) {
    const std::string text = manifestWithPacks(c.packs).dump();
    EXPECT_EQ(failureOf([&] { parseReleaseManifest(text, "", kPlatform); }), c.message) << c.what;
  }
}

}  // namespace
}  // namespace ulvenor::boot
