/*
 * Checks that a manifest is fetched as a delta from an older one, in compressed form or as the
 * plain document, and that an unusable form gives way to the next. ServedForms signs two
 * manifests, has the publishing code write the newer one's delta and compressed objects into a
 * temporary tree, and serves them along with the plain document. The tests spoil or replace what
 * is served, then compare the fetched text, the log and the forms requested.
 */
#include "engine/manifest_document.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/error.h"
#include "release/digest.h"
#include "release/envelope_parts.h"
#include "tests/unit/release_test_support.h"
#include "tests/unit/state_test_lifecycle.h"
#include "tests/unit/transfer_test_http_session.h"
#include "tools/publish/manifest_forms.h"

namespace ulvenor::boot {
namespace {

using testing::failureOf;

const std::string kBase = "https://releases.test/";
const std::string kManifestUrl = kBase + "manifests/2.4.1-win-x86_64.json";

std::string oldPayload() {
  std::string text = testing::releaseFixture("manifest.json");
  // Replaces the first occurrence only, with text of equal length, so the two payloads differ in a
  // single character. The fixture must contain "2.4.1": otherwise find returns npos and replace
  // throws.
  text.replace(text.find("2.4.1"), 5, "2.4.0");
  return text;
}

// Two signed manifests, and the forms the publishing tool writes for the
// newer one, on a fake server.
class ServedForms {
 public:
  ServedForms() {
    oldText = testing::signWithDevKey(oldPayload());
    newText = testing::signWithDevKey(testing::releaseFixture("manifest.json"));
    publish::ObjectStore store(tree_.path());
    const Json forms = publish::manifestForms(newText, {{"2.4.0", oldText, {}}}, store);
    Json channel = Json::parse(testing::releaseFixture("channel.json"));
    Json& json = channel["platforms"]["win-x86_64"];
    // Replaces the platform's whole entry from the fixture. The digest and size are those of the
    // signed text, not of the payload inside it; the update that follows adds the published forms.
    json = {{"manifest", kManifestUrl.substr(kBase.size())}, {"sha256", sha256Hex(newText)}, {"size", newText.size()}};
    json.update(forms);
    // The reference comes from parsing the channel document, so the forms written by the
    // publishing code also have to pass the parser.
    ref = parseChannelRelease(channel.dump(), "stable").platforms.at("win-x86_64");
    // Objects are stored under their digest, so the file name doubles as the last part of the URL.
    for (const auto& entry : std::filesystem::directory_iterator(tree_.path() / "objects")) {
      server.serve(kBase + "objects/" + entry.path().filename().string(), testing::readText(entry.path()));
    }
    server.serve(kManifestUrl, newText);
  }

  std::string fetch(DeltaReference reference, const CancelToken& cancel = CancelToken()) {
    const auto session = server.makeSession();
    return fetchManifestDocument({*session, kBase, 64ull << 20, std::move(reference)}, ref, "2.4.1", cancel);
  }
  std::string deltaUrl() const { return kBase + "objects/" + ref.deltas.at(0).object.sha256; }
  // Worked out from ref on each call, so a test that swaps ref.zstd gets the URL of its own
  // object.
  std::string zstdUrl() const { return kBase + "objects/" + ref.zstd->sha256; }
  std::string objectBytes(const std::string& url) const {
    return testing::readText(tree_.path() / "objects" / url.substr(url.rfind('/') + 1));
  }
  // Which of the delta, the compressed form and the plain document were fetched.
  std::string requested() const {
    // The text is put together in a fixed order from the request counts: it shows which forms were
    // asked for, not when or how often.
    std::string which;
    if (server.requestCount(deltaUrl())) which += "delta ";
    if (server.requestCount(zstdUrl())) which += "zstd ";
    if (server.requestCount(kManifestUrl)) which += "plain";
    return which;
  }

  std::string oldText;
  std::string newText;
  ManifestRef ref;
  testing::FakeHttpServer server;

 private:
  testing::TempDir tree_;
};

// Returns the bare payload, although the delta's fromSha256 and fromSize describe the signed text.
std::string goodReference(const ManifestDelta&) { return oldPayload(); }

std::vector<testing::FakeResponse> notFound() {
  testing::FakeResponse response;
  response.status = 404;
  return {response};
}

TEST(ManifestDocument, TheToolWritesADeltaSmallerThanTheCompressedForm) {
  ServedForms forms;
  ASSERT_TRUE(forms.ref.zstd);
  ASSERT_EQ(forms.ref.deltas.size(), 1u);
  const ManifestDelta& delta = forms.ref.deltas[0];
  EXPECT_EQ(delta.fromVersion, "2.4.0");
  EXPECT_EQ(delta.fromSha256, sha256Hex(forms.oldText));
  EXPECT_EQ(delta.fromSize, forms.oldText.size());
  // Each form is smaller than the one tried after it: delta, then compressed, then plain.
  EXPECT_LT(delta.object.size, forms.ref.zstd->size);
  EXPECT_LT(forms.ref.zstd->size, forms.newText.size());
}

struct FallbackCase {
  const char* name;
  std::function<void(ServedForms&)> serve;
  DeltaReference reference;
  std::string fetched;  // the forms requested, in order
  std::string logged;   // a piece of the log
};

// Every row must end with the same document; only the forms requested and the logged reason
// differ. A null reference skips the delta without a request, and so does a reference that throws,
// whereas wrong reference bytes are noticed only after the delta has been fetched.
TEST(ManifestDocument, EachFailingFormFallsBackToTheNextWithItsReason) {
  const auto nothing = [](ServedForms&) {};
  const std::string unusable = "manifest delta for 2.4.1 from 2.4.0 is unusable: ";
  const FallbackCase cases[] = {
      {"delta", nothing, goodReference, "delta ", "manifest delta for 2.4.1 from 2.4.0: "},
      {"deltas not tried", nothing, nullptr, "zstd ", "compressed manifest for 2.4.1: "},
      {"no stored manifest", nothing,
       [](const ManifestDelta&) -> std::string { throw Error("no stored manifest for 2.4.0"); }, "zstd ",
       unusable + "no stored manifest for 2.4.0"},
      {"another reference", nothing, [](const ManifestDelta&) { return oldPayload() + "x"; }, "delta zstd ",
       unusable + "the rebuilt document does not match the channel file"},
      {"missing delta", [](ServedForms& f) { f.server.script(f.deltaUrl(), notFound()); }, goodReference, "delta zstd ",
       unusable + "HTTP 404 for "},
      {"damaged delta",
       [](ServedForms& f) {
         std::string bytes = f.objectBytes(f.deltaUrl());
         // Flipping one bit keeps the length, so the damage shows in the digest and not in the
         // size.
         bytes.back() ^= 1;
         f.server.serve(f.deltaUrl(), bytes);
       },
       goodReference, "delta zstd ", " does not match its digest"},
      {"delta and compressed form missing",
       [](ServedForms& f) {
         f.server.script(f.deltaUrl(), notFound());
         f.server.script(f.zstdUrl(), notFound());
       },
       goodReference, "delta zstd plain", "compressed manifest for 2.4.1 is unusable: HTTP 404 for "},
  };
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the request counts at zero and drops the responses
    // scripted by the case before.
    ServedForms forms;
    c.serve(forms);
    LogCapture log;
    EXPECT_EQ(forms.fetch(c.reference), forms.newText);
    EXPECT_NE(log.take().find(c.logged), std::string::npos);
    EXPECT_EQ(forms.requested(), c.fetched);
  }
}

// A form whose object is intact but rebuilds another document (here one
// whose signature does not hold) is dropped on its digest: the plain
// document is fetched and nothing ever looks at the other one's signature.
TEST(ManifestDocument, ARebuiltDocumentWithTheWrongDigestIsNeverUsed) {
  ServedForms forms;
  EnvelopeParts forged = envelopeParts(forms.newText, "new");
  // One added space changes the payload while the signature stays that of the original.
  forged.payload += " ";
  const std::string encoded = publish::zstdCompress(publish::asBytes(packedParts(forged)), {}, 3);
  // The reference is given the digest and size of the forged object, so the object itself passes
  // its check and only the comparison of the rebuilt document with ref.sha256 can reject it.
  forms.ref.zstd = EncodedObject{sha256Hex(encoded), encoded.size()};
  forms.server.serve(forms.zstdUrl(), encoded);
  LogCapture log;
  EXPECT_EQ(forms.fetch(nullptr), forms.newText);
  const std::string logged = log.take();
  EXPECT_NE(logged.find("compressed manifest for 2.4.1 is unusable: the rebuilt document does not match the channel "
                        "file"),
            std::string::npos);
  EXPECT_EQ(logged.find("signature"), std::string::npos);
  EXPECT_EQ(forms.requested(), "zstd plain");

  // Now the plain document is forged as well. No form is left after it, so the mismatch becomes an
  // error instead of a logged fallback.
  forms.server.serve(kManifestUrl, envelopeText(forged));
  EXPECT_EQ(failureOf([&] { forms.fetch(nullptr); }), "manifest for 2.4.1 does not match the channel file");
}

// The decoded size is bounded by the document's size before anything is allocated.
TEST(ManifestDocument, AFormDecodingToMoreThanTheDocumentIsRefused) {
  ServedForms forms;
  // Decodes to one byte more than the document. The object's own digest and size are correct in
  // the reference, so only the limit on the decoded size can refuse it.
  const std::string large = publish::zstdCompress(publish::asBytes(std::string(forms.newText.size() + 1, 'a')), {}, 3);
  const std::string digest = sha256Hex(large);
  forms.ref.zstd = EncodedObject{digest, large.size()};
  forms.server.serve(forms.zstdUrl(), large);
  LogCapture log;
  EXPECT_EQ(forms.fetch(nullptr), forms.newText);
  EXPECT_NE(log.take().find("is unusable: encoded document is larger than expected"), std::string::npos);
}

TEST(ManifestDocument, CancellationIsNotAFallback) {
  ServedForms forms;
  CancelToken cancel;
  cancel.cancel();
  // The cancellation has to reach the caller as Cancelled. If it were handled like an unusable
  // form, the compressed or plain document would be requested next, which the counts below rule
  // out.
  EXPECT_THROW(forms.fetch(goodReference, cancel), Cancelled);
  EXPECT_EQ(forms.server.requestCount(forms.zstdUrl()) + forms.server.requestCount(kManifestUrl), 0u);
}

}  // namespace
}  // namespace ulvenor::boot
