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

}  // namespace
}  // namespace ulvenor::boot
