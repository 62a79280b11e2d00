/*
 * Checks that decodeBase64 skips line breaks but refuses missing padding and non-ASCII bytes, with
 * a message that starts with the caller's label for the document.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

using ::ulvenor::boot::testing::failureOf;

TEST(Base64, PaddingIsRequired) {
  EXPECT_EQ(decodeBase64("", "doc"), "");
  EXPECT_EQ(decodeBase64("QQ==", "doc"), "A");
  EXPECT_EQ(decodeBase64("QUJD\r\nREVG", "doc"), "ABCDEF");
  EXPECT_EQ(failureOf([] { decodeBase64("QQ", "doc"); }), "doc has invalid base64");
  EXPECT_EQ(failureOf([] { decodeBase64("Q\xc3\xa9==", "doc"); }), "doc has invalid base64");
}

}  // namespace
}  // namespace ulvenor::boot
