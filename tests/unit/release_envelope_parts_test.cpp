/*
 * Tests taking a signed envelope apart into key id, signature and payload, packing those parts
 * into one string, and reversing both steps. The rebuilt text must equal the signed original
 * exactly and still pass verifyEnvelope.
 */
#include "release/envelope_parts.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "release/envelope.h"
#include "tests/unit/release_test_support.h"

namespace ulvenor::boot {
namespace {

using testing::failureOf;

TEST(EnvelopeParts, SignedEnvelopesAreRebuiltByteForByte) {
  // The explicit length 6 keeps the NUL and the "c" after it; without it the string would end
  // after four bytes. The newlines matter because the packed form also ends its key id and
  // signature with one.
  for (const std::string& payload : {std::string(), std::string("{}\n"), std::string("a\nb\n\0c", 6),
                                    testing::releaseFixture("manifest.json")}) {
    const std::string signedText = testing::signWithDevKey(payload);
    const EnvelopeParts parts = envelopeParts(signedText, "doc");
    EXPECT_EQ(parts.keyId, kReleaseKeyId);
    EXPECT_EQ(parts.payload, payload);
    EXPECT_EQ(envelopeText(parts), signedText);
    const EnvelopeParts unpacked = unpackParts(packedParts(parts));
    EXPECT_EQ(unpacked.keyId, parts.keyId);
    EXPECT_EQ(unpacked.signature, parts.signature);
    EXPECT_EQ(unpacked.payload, payload);
    EXPECT_EQ(verifyEnvelope(envelopeText(unpacked), "doc"), payload);
  }
}

TEST(EnvelopeParts, MalformedInputIsRefused) {
  // Nothing at all, a key id without its newline, and a signature without its newline.
  for (const std::string packed : {"", "key-only", "key\nsignature-without-end"}) {
    EXPECT_EQ(failureOf([&] { unpackParts(packed); }), "packed envelope is malformed");
  }
  // A control character and a non-ASCII letter: envelopeText refuses them instead of escaping
  // them.
  for (const EnvelopeParts& parts : {EnvelopeParts{"key\x01", "c2ln", "x"}, EnvelopeParts{"key", "s\xc3\xa9", "x"}}) {
    EXPECT_EQ(failureOf([&] { envelopeText(parts); }), "envelope key id or signature holds unexpected characters");
  }
  // The first input also lacks an algorithm, yet the format is what gets reported, so the format
  // is checked first.
  EXPECT_EQ(failureOf([] { envelopeParts(R"({"format":"other"})", "doc"); }), "doc uses an unknown envelope format");
  EXPECT_EQ(failureOf([] { envelopeParts(R"({"format":"ulvenor-signed-v1","algorithm":"rsa"})", "doc"); }),
            "doc uses an unknown signature algorithm");
}

}  // namespace
}  // namespace ulvenor::boot
