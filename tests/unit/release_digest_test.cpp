#include "release/digest.h"

#include <gtest/gtest.h>

#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

using ::ulvenor::boot::testing::failureOf;

TEST(Digest, EmptyInputHasTheWellKnownDigest) {
  EXPECT_EQ(sha256Hex(""), kEmptySha256);
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, FileDigestHonoursLength) {
  testing::TempDir dir;
  auto empty = dir.path() / "empty";
  auto abc = dir.path() / "abc";
  testing::writeText(empty, "");
  testing::writeText(abc, "abcdef");
  EXPECT_EQ(sha256File(empty, 0), kEmptySha256);
  EXPECT_EQ(sha256File(empty), kEmptySha256);
  EXPECT_EQ(sha256File(abc, 3), sha256Hex("abc"));
  EXPECT_EQ(sha256File(abc), sha256Hex("abcdef"));
  EXPECT_EQ(failureOf([&] { sha256File(abc, 7); }), "short read from " + abc.string());
  EXPECT_EQ(failureOf([&] { sha256File(dir.path() / "missing"); }),
            "cannot read " + (dir.path() / "missing").string());
}

// A file longer than the read block, and one that ends exactly on it.
TEST(Digest, FileDigestOfSeveralBlocksMatchesTheDigestOfItsBytes) {
  testing::TempDir dir;
  for (std::size_t size : {std::size_t{1} << 20, (std::size_t{5} << 19) + 7}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    const auto path = dir.path() / ("f" + std::to_string(size));
    testing::writeText(path, bytes);
    const std::string expected = sha256Hex(bytes);
    EXPECT_EQ(sha256File(path), expected) << size;
    EXPECT_EQ(sha256File(path, size - 1), sha256Hex(std::string_view(bytes).substr(0, size - 1))) << size;
    EXPECT_TRUE(fileHasDigest(path, size, expected)) << size;
    EXPECT_FALSE(fileHasDigest(path, size - 1, expected)) << size;
  }
}

}  // namespace
}  // namespace ulvenor::boot
