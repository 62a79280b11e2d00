/*
 * Checks the chunker through the list of chunk lengths it yields for generated data. The inputs
 * are seeded, so a failure repeats with the same bytes. The tests cover the size limits, the
 * average, the empty and short inputs, and how few cuts move after an insertion, which decides how
 * many chunks two versions can share.
 */
#include "tools/publish/chunker.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "base/error.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot::publish {
namespace {

using boot::testing::randomBytes;

// Offsets where chunks end.
std::vector<std::size_t> cutOffsets(const std::vector<std::size_t>& lengths) {
  // Running totals: lengths 3, 5, 2 become offsets 3, 8, 10, the last being the input's size.
  std::vector<std::size_t> offsets(lengths.size());
  std::partial_sum(lengths.begin(), lengths.end(), offsets.begin());
  return offsets;
}

const ChunkSizes kSmall{256, 1024, 4096};

TEST(PublishChunker, SameInputGivesSameCuts) {
  const std::string data = randomBytes(200000, 1);
  EXPECT_EQ(chunkLengths(Chunker(kSmall), data), chunkLengths(Chunker(kSmall), data));
}

TEST(PublishChunker, CutsRespectMinimumAndMaximumAndCoverTheInput) {
  const std::string random = randomBytes(300000, 2);
  const std::string uniform(300000, 'a');  // no content cut points at all
  for (const auto* data : {&random, &uniform}) {
    auto lengths = chunkLengths(Chunker(kSmall), *data);
    ASSERT_FALSE(lengths.empty());
    EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), std::size_t{0}), data->size());
    // The last chunk is left out because it holds whatever remains and may be shorter than the
    // minimum; its maximum is checked after the loop.
    for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
      EXPECT_GE(lengths[i], kSmall.minimum);
      EXPECT_LE(lengths[i], kSmall.maximum);
    }
    EXPECT_LE(lengths.back(), kSmall.maximum);
  }
  auto uniformLengths = chunkLengths(Chunker(kSmall), uniform);
  EXPECT_EQ(uniformLengths.front(), kSmall.maximum);
}

TEST(PublishChunker, AverageChunkIsNearTheTarget) {
  const std::string data = randomBytes(1 << 21, 3);
  auto lengths = chunkLengths(Chunker(kSmall), data);
  const double average = static_cast<double>(data.size()) / static_cast<double>(lengths.size());
  // With a target of 1024 the average may lie between 512 and 2048.
  EXPECT_GT(average, kSmall.average * 0.5);
  EXPECT_LT(average, kSmall.average * 2.0);
}

TEST(PublishChunker, InsertionOnlyChangesNearbyChunks) {
  const std::string original = randomBytes(400000, 4);
  std::string edited = original;
  const std::size_t at = 200000;
  edited.insert(at, "inserted bytes");
  const Chunker chunker(kSmall);
  auto before = cutOffsets(chunkLengths(chunker, original));
  auto after = cutOffsets(chunkLengths(chunker, edited));
  // Cuts well before the edit are identical; cuts well after it are shifted by
  // the insertion, so all but a few chunks are shared.
  std::set<std::size_t> shifted;
  // 14 is the length of "inserted bytes", so subtracting it maps a later cut back to its offset in
  // the original.
  for (auto offset : after) shifted.insert(offset >= at ? offset - 14 : offset);
  std::size_t shared = 0;
  for (auto offset : before) shared += shifted.count(offset);
  // At most three of the original cuts may have no counterpart.
  EXPECT_GE(shared + 3, before.size());
  for (auto offset : before) {
    // With a maximum of 4096, cuts below 195904 or above 208192 must match exactly; those between
    // may move.
    if (offset + kSmall.maximum < at || offset > at + 2 * kSmall.maximum) {
      EXPECT_EQ(shifted.count(offset), 1u) << "cut at " << offset;
    }
  }
}

TEST(PublishChunker, ShortInputIsOneChunk) {
  // 100 bytes are under the minimum of 256, yet still form a chunk, while empty input gives none.
  EXPECT_EQ(chunkLengths(Chunker(kSmall), std::string(100, 'x')), std::vector<std::size_t>{100});
  EXPECT_TRUE(chunkLengths(Chunker(kSmall), "").empty());
}

TEST(PublishChunker, RejectsInconsistentSizes) {
  const ChunkSizes bad[] = {
      {1024, 1024, 4096},    // minimum not below average
      {256, 1000, 4096},     // average not a power of two
      {256, 1024, 1024},     // maximum not above average
      {16, 1024, 4096},      // minimum too small
      {256, 1024, 128u << 20},  // maximum too large
  };
  // The braces matter: Chunker(sizes) as a statement would declare a new variable named sizes
  // instead of passing the value.
  for (const auto& sizes : bad) EXPECT_THROW(Chunker{sizes}, Error);
  EXPECT_NO_THROW(Chunker{ChunkSizes{}});
}

}  // namespace
}  // namespace ulvenor::boot::publish
