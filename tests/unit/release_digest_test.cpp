/*
 * Tests SHA-256 over strings and files, and a copy that checks size and digest. The first test
 * pins sha256Hex to known digests; the later ones then use it as the yardstick for sha256File,
 * fileHasDigest and copyFileWithDigest. Real files are written to a temporary folder for this,
 * some of them large enough to need several reads.
 */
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
  // Six bytes, so a length of 3 must hash just "abc", and 7 asks for one byte more than there is.
  testing::writeText(abc, "abcdef");
  EXPECT_EQ(sha256File(empty, 0), kEmptySha256);
  EXPECT_EQ(sha256File(empty), kEmptySha256);
  EXPECT_EQ(sha256File(abc, 3), sha256Hex("abc"));
  EXPECT_EQ(sha256File(abc), sha256Hex("abcdef"));
  // A file shorter than the given length is an error, not a digest of the bytes that were found.
  EXPECT_EQ(failureOf([&] { sha256File(abc, 7); }), "short read from " + abc.string());
  EXPECT_EQ(failureOf([&] { sha256File(dir.path() / "missing"); }),
            "cannot read " + (dir.path() / "missing").string());
}

// A file longer than the read block, and one that ends exactly on it.
TEST(Digest, FileDigestOfSeveralBlocksMatchesTheDigestOfItsBytes) {
  testing::TempDir dir;
  // The sizes are 1048576 and 2621447 bytes; the odd seven at the end of the second make its last
  // read a partial one.
  for (std::size_t size : {std::size_t{1} << 20, (std::size_t{5} << 19) + 7}) {
    std::string bytes(size, '\0');
    // Derives each byte from its index: the content is the same on every run yet varied, so
    // reading from a wrong offset would show in the digest, which it would not with all zeros.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    const auto path = dir.path() / ("f" + std::to_string(size));
    testing::writeText(path, bytes);
    const std::string expected = sha256Hex(bytes);
    EXPECT_EQ(sha256File(path), expected) << size;
    EXPECT_EQ(sha256File(path, size - 1), sha256Hex(std::string_view(bytes).substr(0, size - 1))) << size;
    EXPECT_TRUE(fileHasDigest(path, size, expected)) << size;
    // The digest is that of the whole file, yet a size one byte too small must still fail.
    EXPECT_FALSE(fileHasDigest(path, size - 1, expected)) << size;
  }
}

// The copy counts only when the source held the promised bytes; the
// destination then holds them, over an older and longer file too.
TEST(Digest, CopyWithDigestWritesOnlyTheRightBytes) {
  testing::TempDir dir;
  std::string bytes((std::size_t{3} << 19) + 5, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 40503u) >> 7);
  const auto source = dir.path() / "source";
  const auto destination = dir.path() / "destination";
  testing::writeText(source, bytes);
  const std::string digest = sha256Hex(bytes);
  struct Case {
    const char* name;
    std::filesystem::path from;
    std::uint64_t size;
    std::string sha256;
    // The folder row promises 0 bytes and the digest of empty input, so it would pass if a source
    // that cannot be read were treated as empty.
    bool copied;
  } cases[] = {
      {"right bytes", source, bytes.size(), digest, true},
      {"shorter than promised", source, bytes.size() + 1, digest, false},
      {"longer than promised", source, bytes.size() - 1, digest, false},
      {"other bytes", source, bytes.size(), sha256Hex("other"), false},
      {"no source", dir.path() / "missing", bytes.size(), digest, false},
      {"a folder", dir.path(), 0, kEmptySha256, false},
  };
  for (const Case& test : cases) {
    // Refilled before each case with 100 bytes more than the source, so a copy that failed to cut
    // off the old tail would differ when read back.
    testing::writeText(destination, std::string(bytes.size() + 100, 'x'));
    // A missing source gives false here, where sha256File throws. After false, the destination's
    // content is left unchecked.
    EXPECT_EQ(copyFileWithDigest(test.from, destination, test.size, test.sha256), test.copied) << test.name;
    if (test.copied) EXPECT_EQ(testing::readText(destination), bytes) << test.name;
  }
}

}  // namespace
}  // namespace ulvenor::boot
