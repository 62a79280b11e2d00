/*
 * Tests how a release channel document is parsed and how its expiry is judged. Most tests start
 * from the fixture JSON, alter a private copy, dump it to text and pass that to
 * parseChannelRelease together with the channel name it must carry. Failures are compared as whole
 * strings through failureOf, so rewording an error message breaks these tests. Two tests also send
 * the text through verifyEnvelope first; the others parse unsigned text directly. The expiry tests
 * skip parsing and work on a hand-filled release or on plain seconds.
 */
#include "release/channel_release.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/base64.h"
#include "base/error.h"
#include "release/channel_expiry.h"
#include "release/digest.h"
#include "release/envelope.h"
#include "tests/unit/release_test_support.h"

namespace ulvenor::boot {
namespace {

using testing::failureOf;

// Parses the fixture anew on each call, so a caller may alter its copy without affecting another
// case.
Json fixture() { return Json::parse(testing::releaseFixture("channel.json")); }

// Applies `change` to the fixture document and returns its text.
template <typename Change>
std::string changed(Change&& change) {
  Json document = fixture();
  change(document);
  return document.dump();
}

// The fixture's compact text with the first `from` replaced by `to`.
std::string withTextReplaced(const std::string& from, const std::string& to) {
  std::string text = fixture().dump();
  // `from` must occur in the text. If it does not, find returns npos and replace throws
  // std::out_of_range, so a misspelt pattern stops the test instead of passing an unchanged
  // document on.
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(ChannelRelease, ParsesASignedFixture) {
  const std::string payload = testing::releaseFixture("channel.json");
  // The two names serve different checks: the label given to verifyEnvelope is what envelope
  // errors begin with, while the last argument is compared with the document's own "channel"
  // member.
  const ChannelRelease release =
      parseChannelRelease(verifyEnvelope(testing::signWithDevKey(payload), "release channel stable"), "stable");
  EXPECT_EQ(release.channel, "stable");
  EXPECT_EQ(release.sequence, 12u);
  EXPECT_EQ(release.version, "2.4.1");
  EXPECT_EQ(release.minimumBootstrapperVersion, "1.0.0");
  // ASSERT ends the test on a wrong count, because the at() lookup below throws when its key is
  // absent.
  ASSERT_EQ(release.platforms.size(), 1u);
  const ManifestRef& ref = release.platforms.at("win-x86_64");
  EXPECT_EQ(ref.manifest, "manifests/2.4.1-win-x86_64.json");
  EXPECT_EQ(ref.sha256, sha256Hex("abc"));
  EXPECT_EQ(ref.size, 2048u);
  EXPECT_EQ(release.bootstrapperVersion, "1.0.4");
  ASSERT_EQ(release.bootstrapper.size(), 1u);
  EXPECT_EQ(release.bootstrapper.at("win-x86_64").path, "ulvenor.exe");
  EXPECT_TRUE(release.bootstrapper.at("win-x86_64").executable);
}

TEST(ChannelRelease, OptionalPartsMayBeMissing) {
  const ChannelRelease release = parseChannelRelease(changed([](Json& d) {
                                                       d.erase("bootstrapper");
                                                       // A minimum version of the wrong type counts as
                                                       // absent and gives an empty string. This differs
                                                       // from "sequence", where a value of the wrong type
                                                       // is an error (see Rejections).
                                                       d["minimumBootstrapperVersion"] = 3;
                                                       // An empty object is accepted here, but the member
                                                       // itself is required: Rejections expects an error
                                                       // when "platforms" is missing or is an array.
                                                       d["platforms"] = Json::object();
                                                     }),
                                                     "stable");
  EXPECT_TRUE(release.platforms.empty());
  EXPECT_TRUE(release.minimumBootstrapperVersion.empty());
  EXPECT_TRUE(release.bootstrapperVersion.empty());
  EXPECT_TRUE(release.bootstrapper.empty());
  // Null, a string and an array all read as "no bootstrapper". An object is taken seriously, even
  // an empty one, which Rejections expects to fail for its missing "version".
  for (Json ignored : {Json(nullptr), Json("1.0.4"), Json::array()}) {
    EXPECT_TRUE(parseChannelRelease(changed([&](Json& d) { d["bootstrapper"] = ignored; }), "stable").bootstrapper.empty());
  }
}

// One document that must be refused: `text` is the complete input, `message` the exact error
// expected, and `name` only identifies the row in a failure report.
struct ChannelCase {
  const char* name;
  std::string text;
  std::string message;
};

// Each row spoils one thing in an otherwise valid document, so the expected message does not
// depend on the order in which the parser checks members.
TEST(ChannelRelease, Rejections) {
  const std::string platform = "release channel platform win-x86_64";
  // The digest of "abc" in capitals. The fixture holds the same digest in lower case, so letter
  // case is the only possible reason for the refusal.
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  // Manifest paths meet two checks. "releases/x.json" and the bare "manifests" do not lie below
  // "manifests/" and give an invalid reference, while "manifests/../x.json" has the prefix and
  // fails as an unsafe path. The last two rows edit text because a Json object cannot hold a
  // member twice: substr(1) drops the opening brace, so the result starts {"sequence":99, and the
  // fixture's own "sequence" follows later. The nested row puts a second "size" beside the
  // platform's own.
  const ChannelCase cases[] = {
      {"array", "[1]", "release channel is not a JSON object"},
      {"schema 0", changed([](Json& d) { d["schema"] = 0; }), "release channel has schema 0"},
      {"no schema", changed([](Json& d) { d.erase("schema"); }), "release channel is missing \"schema\""},
      {"other channel", changed([](Json& d) { d["channel"] = "canary"; }),
       "release channel file is for \"canary\", expected \"stable\""},
      {"no channel", changed([](Json& d) { d.erase("channel"); }), "release channel is missing \"channel\""},
      {"sequence -1", changed([](Json& d) { d["sequence"] = -1; }),
       "release channel field \"sequence\" is not an unsigned integer"},
      {"sequence string", changed([](Json& d) { d["sequence"] = "7"; }),
       "release channel field \"sequence\" is not an unsigned integer"},
      {"version .1", changed([](Json& d) { d["version"] = ".1"; }), "release channel has an invalid version"},
      {"version 65", changed([](Json& d) { d["version"] = std::string(65, '1'); }),
       "release channel has an invalid version"},
      {"version slash", changed([](Json& d) { d["version"] = "1/2"; }), "release channel has an invalid version"},
      {"no platforms", changed([](Json& d) { d.erase("platforms"); }), "release channel is missing \"platforms\""},
      {"platforms array", changed([](Json& d) { d["platforms"] = Json::array(); }),
       "release channel platforms is not an object"},
      {"platform string", changed([](Json& d) { d["platforms"]["win-x86_64"] = "x"; }), platform + " is not an object"},
      {"no manifest", changed([](Json& d) { d["platforms"]["win-x86_64"].erase("manifest"); }),
       platform + " is missing \"manifest\""},
      {"no size", changed([](Json& d) { d["platforms"]["win-x86_64"].erase("size"); }),
       platform + " is missing \"size\""},
      {"under releases", changed([](Json& d) { d["platforms"]["win-x86_64"]["manifest"] = "releases/x.json"; }),
       platform + " has an invalid manifest reference"},
      {"bare prefix", changed([](Json& d) { d["platforms"]["win-x86_64"]["manifest"] = "manifests"; }),
       platform + " has an invalid manifest reference"},
      {"upper-case digest", changed([&](Json& d) { d["platforms"]["win-x86_64"]["sha256"] = upper; }),
       platform + " has an invalid manifest reference"},
      {"climbing", changed([](Json& d) { d["platforms"]["win-x86_64"]["manifest"] = "manifests/../x.json"; }),
       "unsafe manifest path \"manifests/../x.json\""},
      {"empty bootstrapper", changed([](Json& d) { d["bootstrapper"] = Json::object(); }),
       "release channel bootstrapper is missing \"version\""},
      {"bootstrapper no platforms", changed([](Json& d) { d["bootstrapper"].erase("platforms"); }),
       "release channel bootstrapper is missing \"platforms\""},
      {"bootstrapper platforms array", changed([](Json& d) { d["bootstrapper"]["platforms"] = Json::array(); }),
       "release channel bootstrapper platforms is not an object"},
      {"bootstrapper entry", changed([](Json& d) { d["bootstrapper"]["platforms"]["win-x86_64"]["path"] = "../x.exe"; }),
       "unsafe manifest path \"../x.exe\""},
      {"expires string", changed([](Json& d) { d["expires"] = "1"; }),
       "release channel field \"expires\" is not an unsigned integer"},
      {"expires -1", changed([](Json& d) { d["expires"] = -1; }),
       "release channel field \"expires\" is not an unsigned integer"},
      {"expires null", changed([](Json& d) { d["expires"] = nullptr; }),
       "release channel field \"expires\" is not an unsigned integer"},
      {"member twice", "{\"sequence\":99," + fixture().dump().substr(1),
       "release channel is malformed: member \"sequence\" appears twice"},
      {"nested member twice", withTextReplaced("\"manifest\":", "\"size\":1,\"manifest\":"),
       "release channel is malformed: member \"size\" appears twice"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every broken row, each with
  // its name.
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf([&] { parseChannelRelease(c.text, "stable"); }), c.message) << c.name;
  }
}

// The fixture has no "expires", which is allowed and leaves the optional empty. A null value is
// not the same as absence: Rejections expects it to fail.
TEST(ChannelRelease, ExpiryIsReadWhenPresent) {
  EXPECT_FALSE(parseChannelRelease(fixture().dump(), "stable").expires.has_value());
  const ChannelRelease release = parseChannelRelease(changed([](Json& d) { d["expires"] = 1000000000; }), "stable");
  // Comparing with an optional instead of dereferencing makes a missing value a plain test
  // failure.
  EXPECT_EQ(release.expires, std::optional<std::uint64_t>(1000000000));
}

// A release is accepted up to and including 86400 seconds after its expiry. With expiry
// 1000000000, a clock at 1000086400 still passes and one at 1000086401 fails.
TEST(ChannelExpiry, AllowsOneDayOfClockSkew) {
  ChannelRelease release;
  release.channel = "stable";
  // The message gives the expiry time itself, not the later moment at which the extra day runs
  // out.
  const std::string expired = "release channel file for stable expired on 2001-09-09 01:46:40 UTC";
  // No value means the release does not expire, however late the clock. Zero is an ordinary time,
  // not a mark for "none": with expiry 0, a clock at 86401 is refused.
  struct Case {
    std::optional<std::uint64_t> expires;
    std::uint64_t now;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {std::nullopt, 4102444800, ""},
      {1000000000, 0, ""},
      {1000000000, 1000000000, ""},
      {1000000000, 1000000000 + 86400, ""},
      {1000000000, 1000000000 + 86401, expired},
      {1000000000, 4102444800, expired},
      {0, 86401, "release channel file for stable expired on 1970-01-01 00:00:00 UTC"},
  };
  for (const auto& c : cases) {
    // One release serves all rows, so this must be set each time, also for the row without an
    // expiry.
    release.expires = c.expires;
    const std::string message = failureOf([&] { checkNotExpired(release, c.now); });
    // failureOf returns "(no failure)" when nothing is thrown, so the empty message of an accepted
    // row is translated before comparing.
    EXPECT_EQ(message, c.message.empty() ? "(no failure)" : c.message) << c.now;
  }
}

// The values sit where calendar arithmetic tends to slip: the epoch, 29 February in 2000 (a
// century year that is a leap year) and the last second of that day in 2024, the end of 2099, and
// the last second of a four-digit year. The result carries no " UTC"; the expiry message has it
// after the time.
TEST(ChannelExpiry, TimesAreWrittenInUtc) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "1970-01-01 00:00:00"},          {1000, "1970-01-01 00:16:40"},
      {951782400, "2000-02-29 00:00:00"},  {1000000000, "2001-09-09 01:46:40"},
      {1709251199, "2024-02-29 23:59:59"}, {4102444799, "2099-12-31 23:59:59"},
      {253402300799, "9999-12-31 23:59:59"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(formatUtcTime(seconds), text) << seconds;
}

// An empty expected name is no wildcard. It is compared like another name and so matches no
// channel called "stable".
TEST(ChannelRelease, ExpectedNameIsComparedEvenWhenEmpty) {
  EXPECT_EQ(failureOf([&] { parseChannelRelease(fixture().dump(), ""); }),
            "release channel file is for \"stable\", expected \"\"");
}

// A schema above the supported one raises TooOld, telling the user to get a newer installer,
// whereas schema 0 in Rejections is reported as a plain bad document. Type and text are checked in
// separate calls because failureOf yields only the text.
TEST(ChannelRelease, NewerSchemaNeedsANewerInstaller) {
  const std::string text = changed([](Json& d) { d["schema"] = 2; });
  EXPECT_TRUE(testing::throwsExactly<TooOld>([&] { parseChannelRelease(text, "stable"); }));
  EXPECT_EQ(failureOf([&] { parseChannelRelease(text, "stable"); }),
            "release channel uses schema 2; this Ulvenor installer is too old to read it");
  // The schema is left as it was here: an unsupported encoding on a bootstrapper entry is enough
  // to raise TooOld.
  const std::string encoded = changed([](Json& d) { d["bootstrapper"]["platforms"]["win-x86_64"]["encoding"] = "zstd"; });
  EXPECT_TRUE(testing::throwsExactly<TooOld>([&] { parseChannelRelease(encoded, "stable"); }));
}

// A document is only read once its envelope verifies: a tampered envelope
// around a broken document reports the signature, never the content.
TEST(ChannelRelease, NothingIsReadBeforeTheEnvelopeVerifies) {
  // Two members are wrong, and the first check below expects the schema to be reported, so the
  // schema is examined before the channel name.
  const std::string broken = changed([](Json& d) {
    d["schema"] = 0;
    d["channel"] = "canary";
  });
  Json envelope = Json::parse(testing::signWithDevKey(broken));
  const std::string label = "release channel stable";
  // Shows that the content error does appear once the signature holds. Without this, the two
  // checks below could not tell that the content was left unread.
  EXPECT_EQ(failureOf([&] { parseChannelRelease(verifyEnvelope(envelope.dump(), label), "stable"); }),
            "release channel has schema 0");

  Json tampered = envelope;
  // The added space leaves the JSON meaning the same but changes the payload bytes, and the
  // signature covers the bytes. The envelope stores the payload in base64, hence the encoding.
  tampered["payload"] = encodeBase64(broken + " ");
  EXPECT_EQ(failureOf([&] { parseChannelRelease(verifyEnvelope(tampered.dump(), label), "stable"); }),
            label + " has an invalid signature");

  Json unsigned_ = envelope;
  unsigned_.erase("signature");
  EXPECT_EQ(failureOf([&] { parseChannelRelease(verifyEnvelope(unsigned_.dump(), label), "stable"); }),
            label + " is missing \"signature\"");
}

}  // namespace
}  // namespace ulvenor::boot

namespace ulvenor::boot {
namespace {

// A manifest reference listing a compressed form and deltas, as the
// publishing tool writes it, changed by `change`.
std::string withForms(const std::function<void(Json& ref)>& change) {
  return changed([&](Json& d) {
    Json& ref = d["platforms"]["win-x86_64"];
    ref["zstd"] = {{"sha256", sha256Hex("z")}, {"size", 300}};
    // The first delta is complete. The second has a method the parser does not know and none of
    // the other delta members, so it can be passed over only if the method is looked at before the
    // rest.
    ref["deltas"] = Json::array({{{"method", "payload-patch"},
                                  {"version", "2.4.0"},
                                  {"from", sha256Hex("old")},
                                  {"fromSize", 1900},
                                  {"sha256", sha256Hex("d")},
                                  {"size", 40}},
                                 {{"method", "some-later-method"}, {"anything", 1}}});
    // Runs after the forms are in place, so a case can damage or remove them and can also read the
    // reference's own "sha256".
    change(ref);
  });
}

TEST(ChannelRelease, ManifestFormsAreRead) {
  // Held by value on purpose: the parsed release is a temporary that ends with this statement, and
  // a reference into its map would dangle.
  const ManifestRef ref = parseChannelRelease(withForms([](Json&) {}), "stable").platforms.at("win-x86_64");
  // Has to stop the test when empty, since the next lines dereference it.
  ASSERT_TRUE(ref.zstd);
  EXPECT_EQ(ref.zstd->sha256, sha256Hex("z"));
  EXPECT_EQ(ref.zstd->size, 300u);
  ASSERT_EQ(ref.deltas.size(), 1u);  // the unknown method is skipped
  // The names shift between JSON and struct: "version", "from" and "fromSize" describe the older
  // manifest the delta starts from, while "sha256" and "size" describe the delta object itself.
  EXPECT_EQ(ref.deltas[0].fromVersion, "2.4.0");
  EXPECT_EQ(ref.deltas[0].fromSha256, sha256Hex("old"));
  EXPECT_EQ(ref.deltas[0].fromSize, 1900u);
  EXPECT_EQ(ref.deltas[0].object.sha256, sha256Hex("d"));
  EXPECT_EQ(ref.deltas[0].object.size, 40u);

  // The empty change yields the plain fixture, showing that a reference without "zstd" and
  // "deltas" is valid.
  const ManifestRef plain = parseChannelRelease(changed([](Json&) {}), "stable").platforms.at("win-x86_64");
  EXPECT_FALSE(plain.zstd);
  EXPECT_TRUE(plain.deltas.empty());
}

// Skipping unknown methods does not extend to damaged entries: a delta without a method, or one
// with a known method and bad members, fails the whole document.
TEST(ChannelRelease, MalformedManifestFormsAreRejected) {
  const std::string label = "release channel platform win-x86_64";
  const std::string delta = label + " delta";
  struct Case {
    const char* name;
    // Stored as a function and applied in the loop by withForms, so each case starts from a fresh,
    // complete reference.
    std::function<void(Json&)> change;
    std::string message;
  };
  // A missing member is named in the error, while bad values of "version", "from" and "fromSize"
  // share one message. Zero sizes are refused, and so is a delta whose "from" equals the digest of
  // the manifest it should produce.
  const Case cases[] = {
      {"zstd not an object", [](Json& r) { r["zstd"] = 3; }, label + " zstd object is not an object"},
      {"zstd empty", [](Json& r) { r["zstd"]["size"] = 0; }, label + " zstd object has an invalid hash or size"},
      {"deltas not an array", [](Json& r) { r["deltas"] = Json::object(); }, label + " deltas is not an array"},
      {"delta not an object", [](Json& r) { r["deltas"][0] = "x"; }, delta + " is not an object"},
      {"no method", [](Json& r) { r["deltas"][0].erase("method"); }, delta + " is missing \"method\""},
      {"no version", [](Json& r) { r["deltas"][0].erase("version"); }, delta + " is missing \"version\""},
      {"unsafe version", [](Json& r) { r["deltas"][0]["version"] = "../1"; },
       delta + " has an invalid reference manifest"},
      {"upper-case from", [](Json& r) { r["deltas"][0]["from"] = "AB"; }, delta + " has an invalid reference manifest"},
      {"empty reference", [](Json& r) { r["deltas"][0]["fromSize"] = 0; },
       delta + " has an invalid reference manifest"},
      {"from itself", [](Json& r) { r["deltas"][0]["from"] = r["sha256"]; },
       delta + " has an invalid reference manifest"},
      {"no object", [](Json& r) { r["deltas"][0].erase("sha256"); }, delta + " is missing \"sha256\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf([&] { parseChannelRelease(withForms(c.change), "stable"); }), c.message);
  }
}

}  // namespace
}  // namespace ulvenor::boot
