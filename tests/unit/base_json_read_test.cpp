/*
 * Checks the two families of JSON readers: strict ones, which throw a message carrying the
 * document's label and the field, and lenient ones, which return the caller's fallback. Documents
 * are parsed from literals by parseJsonObject, which itself insists on an object at the top.
 */
#include "base/json_read.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

using ::ulvenor::boot::testing::failureOf;

TEST(JsonRead, StrictReadersLabelTheirMessages) {
  struct Case {
    const char* document;
    const char* expected;
  };
  // A number written with a fraction or an exponent is parsed as floating point, so 1e3 is refused
  // although its value is whole.
  const Case cases[] = {
      {R"({"n": -1})", "doc field \"n\" is not an unsigned integer"},
      {R"({"n": 1.5})", "doc field \"n\" is not an unsigned integer"},
      {R"({"n": 1e3})", "doc field \"n\" is not an unsigned integer"},
      {R"({"n": "5"})", "doc field \"n\" is not an unsigned integer"},
      {R"({"m": 1})", "doc is missing \"n\""},
  };
  for (const auto& c : cases) {
    Json json = parseJsonObject(c.document, "doc");
    EXPECT_EQ(failureOf([&] { requireUnsigned(json, "n", "doc"); }), c.expected) << c.document;
  }
  // The largest 64-bit value, 2^64 - 1, must come through exactly; a detour through double would
  // round it.
  EXPECT_EQ(requireUnsigned(parseJsonObject(R"({"n": 18446744073709551615})", "doc"), "n", "doc"),
            18446744073709551615ull);
  EXPECT_EQ(failureOf([] { parseJsonObject("[]", "doc"); }), "doc is not a JSON object");
  // Only the start is compared, because the rest is the JSON library's own wording.
  EXPECT_EQ(failureOf([] { parseJsonObject("{\"a\":", "doc"); }).rfind("doc is malformed: [json.exception.", 0), 0u);
  EXPECT_EQ(failureOf([] { requireString(parseJsonObject(R"({"s":1})", "d"), "s", "d"); }),
            "d field \"s\" is not a string");
}

TEST(JsonRead, SchemaCheck) {
  EXPECT_NO_THROW(checkSchema(parseJsonObject(R"({"schema":1})", "doc"), "doc"));
  EXPECT_EQ(failureOf([] { checkSchema(parseJsonObject(R"({"schema":0})", "doc"), "doc"); }), "doc has schema 0");
  // A newer schema has its own exception type, so callers can tell "this installer is too old"
  // from a damaged document; schema 0 is an ordinary failure.
  EXPECT_THROW(checkSchema(parseJsonObject(R"({"schema":2})", "doc"), "doc"), TooOld);
  EXPECT_EQ(failureOf([] { checkSchema(parseJsonObject(R"({"schema":2})", "doc"), "doc"); }),
            "doc uses schema 2; this Ulvenor installer is too old to read it");
  EXPECT_EQ(failureOf([] { checkSchema(parseJsonObject(R"({})", "doc"), "doc"); }), "doc is missing \"schema\"");
}

TEST(JsonRead, LenientReadersFallBack) {
  Json json = parseJsonObject(R"({"s":"x","n":-3,"u":7,"f":"true","b":false})", "doc");
  EXPECT_EQ(textOr(json, "s", "d"), "x");
  // A field of the wrong type counts as absent: the number -3 is no text, and being negative it is
  // no unsigned value either.
  EXPECT_EQ(textOr(json, "n", "d"), "d");
  EXPECT_EQ(unsignedOr(json, "n", 9), 9u);
  EXPECT_EQ(unsignedOr(json, "u", 9), 7u);
  EXPECT_EQ(flagOr(json, "f", true), true);
  EXPECT_EQ(flagOr(json, "b", true), false);
  EXPECT_EQ(textOr(Json::array(), "s", "d"), "d");
}

}  // namespace
}  // namespace ulvenor::boot
