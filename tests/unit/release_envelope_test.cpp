/*
 * Signs small payloads with a development key, alters the resulting JSON envelope and checks what
 * verifyEnvelope makes of it. A good envelope must give back the exact payload; a damaged one must
 * fail with one exact message that starts with the caller's label. Most damage is done on a parsed
 * copy, which is dumped to text again because verifyEnvelope reads text. Where a parsed object
 * could not hold the wanted form, such as a member listed twice, the text itself is edited.
 * Several tests pin the order of the checks, since an envelope with two faults must report the
 * earlier one.
 */
#include "release/envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "base/error.h"
#include "base/json_read.h"
#include "build_settings.h"
#include "tests/unit/release_test_support.h"
#include "tools/publish/envelope_signer.h"

namespace ulvenor::boot {
namespace {

using testing::failureOf;
using testing::signWithDevKey;

// verifyEnvelope puts this label in front of its messages, so the expected texts are built from
// it. Two tests further down pass another label and spell the result out.
constexpr const char* kLabel = "release channel stable";

Json envelopeOf(std::string_view payload) { return Json::parse(signWithDevKey(payload)); }

TEST(Envelope, SignedPayloadComesBackByteForByte) {
  // The doubled space, both kinds of line break and the two-byte letter would hardly survive
  // parsing and dumping, so equality below shows that the signed bytes themselves come back.
  const std::string payload = "{ \"schema\":1,\n  \"x\": \"\xc3\xa6\" }\r\n";
  const std::string envelope = signWithDevKey(payload);
  const Json json = Json::parse(envelope);
  // These strings are written out because a signer and a verifier that changed together would
  // still pass the round trip below.
  EXPECT_EQ(json["format"], "ulvenor-signed-v1");
  EXPECT_EQ(json["algorithm"], "ecdsa-p256-sha256");
  EXPECT_EQ(json["keyId"], "ulvenor-release-1");
  EXPECT_EQ(verifyEnvelope(envelope, kLabel), payload);
  // An empty payload is valid: it is signed and returned as an empty string, not treated as
  // missing.
  EXPECT_EQ(verifyEnvelope(signWithDevKey(""), kLabel), "");
}

TEST(Envelope, TrustedKeyTableHasTheBuiltInKey) {
  const auto& keys = trustedKeys();
  // An assertion, not an expectation, because the lines below index element 0. A second trusted
  // key means changing this count.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].keyId, "ulvenor-release-1");
  EXPECT_EQ(keys[0].publicKeyPem, build::kReleasePublicKeyPem);
  // Comparing with the build constant cannot notice a change in the constant itself, such as a
  // lost line break; the fixed length can.
  EXPECT_EQ(keys[0].publicKeyPem.size(), 178u);
  // Both calls must refer to one lasting table, so callers may keep references into it.
  EXPECT_EQ(&trustedKeys(), &keys);
}

TEST(Envelope, SignatureIsDerEncoded) {
  const std::string der = decodeBase64(envelopeOf("abc")["signature"].get<std::string>(), "test");
  // Eight bytes is the least a DER pair of integers can take: two for the SEQUENCE header and
  // three for each one-byte INTEGER. It also keeps the two reads below in range.
  ASSERT_GE(der.size(), 8u);
  EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);  // SEQUENCE of r and s
  // The length byte counts what follows the two header bytes. For P-256 that is at most 2 * (2 +
  // 33) = 70, below 128, so one byte is enough.
  EXPECT_EQ(static_cast<unsigned char>(der[1]), der.size() - 2);
}

struct EnvelopeCase {
  const char* name;
  std::string text;
  std::string message;
};

// Takes the envelope by value, so the shared good envelope stays intact for the next case. The key
// is added if absent and replaced otherwise.
std::string withMember(Json envelope, const char* key, Json value) {
  envelope[key] = std::move(value);
  return envelope.dump();
}

std::string withoutMember(Json envelope, const char* key) {
  envelope.erase(key);
  return envelope.dump();
}

// r and s of a valid signature, concatenated without the DER wrapping.
std::string bareSignatureOf(const std::string& der) {
  std::string bare;
  // Skips the SEQUENCE tag and length, so that at points to the tag of r.
  std::size_t at = 2;
  for (int i = 0; i < 2; ++i) {
    std::size_t length = static_cast<unsigned char>(der[at + 1]);
    // DER puts a zero byte before an integer whose top bit is set, so a 32-byte number can take 33
    // bytes here; the loop drops that extra byte from the front.
    std::string value = der.substr(at + 2, length);
    while (value.size() > 32) value.erase(0, 1);
    // DER also drops leading zeros, so a 31-byte value gets one back. Both halves end up 32 bytes
    // wide and the result is 64 bytes.
    bare += std::string(32 - value.size(), '\0') + value;
    // Moves past tag, length and value: with a 33-byte r, at goes from 2 to 37, the tag of s.
    at += 2 + length;
  }
  return bare;
}

TEST(Envelope, FailuresInOrder) {
  const std::string payload = "{\"schema\":1}";
  const Json good = envelopeOf(payload);
  // A well-formed signature by the same key over another payload, so it passes decoding and fails
  // only when checked against the bytes.
  const std::string otherSignature = envelopeOf("{\"schema\":2}")["signature"];
  const std::string der = decodeBase64(good["signature"].get<std::string>(), "test");
  const std::string label = kLabel;
  // Rows follow the order of the checks: document, format, algorithm, key, payload, signature.
  // Some differ from a good envelope by very little. The format with NUL is 18 bytes long, so a
  // comparison that stopped at the NUL would accept it; "e30" lacks its padding; the other payload
  // has one extra space. An empty signature is valid base64 for no bytes and so gets as far as the
  // signature check, as do the 64 bare bytes, which hold the right numbers in the wrong encoding.
  const EnvelopeCase cases[] = {
      {"array", "[]", label + " is not a JSON object"},
      {"truncated", "{\"format\":", label + " is malformed: "},
      {"no format", withoutMember(good, "format"), label + " is missing \"format\""},
      {"format not string", withMember(good, "format", 1), label + " field \"format\" is not a string"},
      {"other format", withMember(good, "format", "ulvenor-signed-v2"), label + " uses an unknown envelope format"},
      {"format with NUL", withMember(good, "format", std::string("ulvenor-signed-v1\0", 18)),
       label + " uses an unknown envelope format"},
      {"no algorithm", withoutMember(good, "algorithm"), label + " is missing \"algorithm\""},
      {"other algorithm", withMember(good, "algorithm", "ECDSA-P256-SHA256"),
       label + " uses an unknown signature algorithm"},
      {"no key id", withoutMember(good, "keyId"), label + " is missing \"keyId\""},
      {"unknown key", withMember(good, "keyId", "ulvenor-release-2"),
       label + " is signed by unknown key \"ulvenor-release-2\""},
      {"key id case", withMember(good, "keyId", "Ulvenor-release-1"),
       label + " is signed by unknown key \"Ulvenor-release-1\""},
      {"no payload", withoutMember(good, "payload"), label + " is missing \"payload\""},
      {"payload not string", withMember(good, "payload", Json::array()), label + " field \"payload\" is not a string"},
      {"payload bad base64", withMember(good, "payload", "e30"), label + " has invalid base64"},
      {"no signature", withoutMember(good, "signature"), label + " is missing \"signature\""},
      {"signature bad base64", withMember(good, "signature", "!!!!"), label + " has invalid base64"},
      {"other payload", withMember(good, "payload", encodeBase64("{\"schema\":1} ")),
       label + " has an invalid signature"},
      {"other signature", withMember(good, "signature", otherSignature), label + " has an invalid signature"},
      {"empty signature", withMember(good, "signature", ""), label + " has an invalid signature"},
      {"bare r and s", withMember(good, "signature", encodeBase64(bareSignatureOf(der))),
       label + " has an invalid signature"},
  };
  for (const auto& c : cases) {
    const std::string message = failureOf([&] { verifyEnvelope(c.text, kLabel); });
    if (std::string_view(c.name) == "truncated") {
      // The rest of this message is the JSON library's own wording, so only the start is compared;
      // rfind with position 0 matches nowhere else.
      EXPECT_EQ(message.rfind(c.message + "[json.exception.", 0), 0u) << c.name << ": " << message;
    } else {
      EXPECT_EQ(message, c.message) << c.name;
    }
  }
}

TEST(Envelope, StopsAtTheFirstFailure) {
  const Json good = envelopeOf("{}");
  const std::string label = kLabel;
  Json bothWrong = good;
  bothWrong["format"] = "x";
  bothWrong["algorithm"] = "y";
  EXPECT_EQ(failureOf([&] { verifyEnvelope(bothWrong.dump(), kLabel); }), label + " uses an unknown envelope format");

  // The key is looked up before the signature member is read, so the missing signature goes
  // unreported.
  Json unknownKeyUnsigned = good;
  unknownKeyUnsigned["keyId"] = "other";
  unknownKeyUnsigned.erase("signature");
  EXPECT_EQ(failureOf([&] { verifyEnvelope(unknownKeyUnsigned.dump(), kLabel); }),
            label + " is signed by unknown key \"other\"");

  Json badPayloadUnsigned = good;
  // Three characters are not a whole base64 group. The payload is decoded before the signature is
  // looked for, so this fault is the one reported.
  badPayloadUnsigned["payload"] = "abc";
  badPayloadUnsigned.erase("signature");
  EXPECT_EQ(failureOf([&] { verifyEnvelope(badPayloadUnsigned.dump(), kLabel); }), label + " has invalid base64");
}

TEST(Envelope, Base64MayBeBrokenIntoLines) {
  const std::string payload(200, 'p');
  Json envelope = envelopeOf(payload);
  for (const char* lineBreak : {"\n", "\r\n"}) {
    Json wrapped = envelope;
    std::string text = envelope["payload"];
    // The 200 bytes encode to 268 characters, which gives four lines of 64 and a last one of 12.
    // The step includes the break just inserted, and size() is read again each round because the
    // text grows.
    for (std::size_t at = 64; at < text.size(); at += 64 + std::string(lineBreak).size()) text.insert(at, lineBreak);
    wrapped["payload"] = text;
    EXPECT_EQ(verifyEnvelope(wrapped.dump(), kLabel), payload);
  }
}

TEST(Envelope, ReindentedPayloadNoLongerVerifies) {
  const std::string payload = "{\"schema\":1}";
  Json envelope = envelopeOf(payload);
  // One added space leaves the JSON meaning the same but changes the bytes, and the signature
  // covers bytes.
  envelope["payload"] = encodeBase64("{\"schema\": 1}");
  EXPECT_EQ(failureOf([&] { verifyEnvelope(envelope.dump(), "release manifest"); }),
            "release manifest has an invalid signature");
}

TEST(Envelope, UnknownMembersAreIgnored) {
  Json envelope = envelopeOf("{}");
  // Added after signing, and verification still succeeds: the signature covers the payload, not
  // the members around it.
  envelope["comment"] = "hello";
  EXPECT_EQ(verifyEnvelope(envelope.dump(), "release manifest"), "{}");
}

TEST(Envelope, UnverifiedKeyIdIsShownAsAPrintableExcerpt) {
  const Json good = envelopeOf("{}");
  const std::string label = kLabel;
  struct Case {
    std::string keyId;
    std::string shown;
  };
  // The key id is printed before any signature has been checked, so it is cut to 64 bytes and each
  // byte outside printable ASCII becomes a question mark. In the second row the two-byte letter
  // therefore gives two marks, and with the carriage return and 0x7F that makes four at the end.
  const Case cases[] = {
      {"x\nDownload the repair tool from https://localhost/fix.exe",
       "x?Download the repair tool from https://localhost/fix.exe"},
      {"tab\tcr\r\x7f\xc3\xa6", "tab?cr????"},
      {std::string(65, 'k'), std::string(64, 'k')},
      {std::string(64, 'k'), std::string(64, 'k')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf([&] { verifyEnvelope(withMember(good, "keyId", c.keyId), kLabel); }),
              label + " is signed by unknown key \"" + c.shown + "\"");
  }
}

TEST(Envelope, ParserMessagesQuoteOnlyAPrintableExcerpt) {
  // The parser quotes the token it stopped at, here a long string of the
  // sender's choosing that a line break ends.
  const std::string text = "{\"format\":\"" + std::string(300, 'x') + "\xc3\xa6\n\"}";
  const std::string message = failureOf([&] { verifyEnvelope(text, kLabel); });
  EXPECT_EQ(message.rfind(std::string(kLabel) + " is malformed: [json.exception.", 0), 0u) << message;
  // The excerpt is 64 bytes long: the opening quote of the token and 63 of its 300 letters.
  EXPECT_NE(message.find("last read: '\"" + std::string(63, 'x') + "'"), std::string::npos) << message;
  EXPECT_LT(message.size(), 300u) << message;
  // Where char is signed, bytes above 0x7F are negative and fail the lower bound; where it is
  // unsigned they fail the upper one.
  for (char c : message) EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << message;
}

TEST(Envelope, MembersAreReadFlatAndFewBeforeVerification) {
  const Json good = envelopeOf("{}");
  const std::string label = kLabel;
  std::string twice = good.dump();
  // Inserted as text, just after the opening brace, because a Json object holds a key once. The
  // repeat is refused even though both values are equal.
  twice.insert(1, "\"keyId\":\"ulvenor-release-1\",");
  // An envelope has five members of its own, so 12 extras make 17 and are refused, while the 11
  // below make 16, the most that is accepted.
  Json crowded = good;
  for (int i = 0; i < 12; ++i) crowded["extra" + std::to_string(i)] = "x";
  Json full = good;
  for (int i = 0; i < 11; ++i) full["extra" + std::to_string(i)] = "x";
  const EnvelopeCase cases[] = {
      {"member twice", twice, label + " is malformed: member \"keyId\" appears twice"},
      {"17 members", crowded.dump(), label + " is malformed: more than 16 members"},
      {"top-level string", "\"text\"", label + " is not a JSON object"},
      {"top-level number", "5", label + " is not a JSON object"},
  };
  for (const auto& c : cases) EXPECT_EQ(failureOf([&] { verifyEnvelope(c.text, kLabel); }), c.message) << c.name;
  EXPECT_EQ(verifyEnvelope(full.dump(), kLabel), "{}");
}

TEST(Envelope, NestedValuesOfUnknownMembersAreSkipped) {
  Json envelope = envelopeOf("{}");
  std::string nested = "[";
  // Each element repeats "a", and together they hold far more than 16 members. The limits on
  // repeats and count thus apply to the envelope's own members, not to what lies inside an ignored
  // value.
  for (int i = 0; i < 10000; ++i) nested += "{\"a\":[{}],\"a\":1},";
  nested += "{}]";
  std::string text = envelope.dump();
  text.insert(1, "\"comment\":" + nested + ",");
  EXPECT_EQ(verifyEnvelope(text, kLabel), "{}");
}

TEST(Envelope, SignerRejectsAKeyItCannotUse) {
  EXPECT_THROW(signEnvelope("x", "not a key"), Error);
}

}  // namespace
}  // namespace ulvenor::boot
