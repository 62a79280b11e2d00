/*
 * Runs ReleaseClient against a fake HTTP server holding signed channel files and manifests, and
 * checks results, error texts and request counts. The fixture signs one manifest, serves it under
 * its version, and derives channel files from that manifest's digest and size, so the two agree
 * until a test breaks the link. A release from fetchChannel steers fetchManifest, which may use a
 * delta, a compressed object or the plain file; fetchManifestVersion needs only a version. The
 * request counts show which of these sources was used and that bad names fail before the network.
 */
#include "engine/release_client.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json_read.h"
#include "release/digest.h"
#include "state/stored_manifest.h"
#include "tests/unit/release_test_support.h"
#include "tests/unit/state_test_lifecycle.h"
#include "tests/unit/transfer_test_http_session.h"
#include "tools/publish/manifest_forms.h"

namespace ulvenor::boot {
namespace {

using testing::FakeHttpServer;
using testing::failureOf;

const std::string kBase = "https://releases.test/ulvenor/";

class ReleaseClientTest : public ::testing::Test {
 protected:
  // The signed text is kept because channelText hashes these exact bytes and the tests compare
  // fetched text with them.
  ReleaseClientTest() {
    signedManifest_ = testing::signWithDevKey(testing::releaseFixture("manifest.json"));
    server_.serve(kBase + "manifests/2.4.1-win-x86_64.json", signedManifest_);
  }

  // Each call gives a new client with its own session, but all sessions come from server_, so
  // content and request counts carry over between clients.
  ReleaseClient client(const std::string& base = kBase) {
    return ReleaseClient(base, testing::kTestPlatform, server_.makeSession());
  }
  // The channel fixture renamed and pointing at the signed manifest.
  std::string channelText(const std::string& name) const {
    Json channel = Json::parse(testing::releaseFixture("channel.json"));
    channel["channel"] = name;
    // Digest and size cover the whole signed text as served, not the payload inside it; taken from
    // anything else, fetchManifest would report a mismatch.
    channel["platforms"][testing::kTestPlatform]["sha256"] = sha256Hex(signedManifest_);
    channel["platforms"][testing::kTestPlatform]["size"] = signedManifest_.size();
    return channel.dump(2);
  }
  void serveChannel(const std::string& name) {
    server_.serve(kBase + "releases/" + name + ".json", testing::signWithDevKey(channelText(name)));
  }

  FakeHttpServer server_;
  CancelToken cancel_;
  std::string signedManifest_;
};

TEST_F(ReleaseClientTest, BaseUrlGetsExactlyOneTrailingSlash) {
  serveChannel("stable");
  // The second round cuts the last character of kBase, which is its slash.
  for (std::string base : {kBase, kBase.substr(0, kBase.size() - 1)}) {
    auto releases = client(base);
    EXPECT_EQ(releases.baseUrl(), kBase);
    EXPECT_EQ(releases.objectsBaseUrl(), kBase + "objects/");
    EXPECT_EQ(releases.fetchChannel("stable", cancel_).version, "2.4.1");
  }
  // One request from each client, both at the same URL; a doubled or missing slash would have
  // asked for another one.
  EXPECT_EQ(server_.requestCount(kBase + "releases/stable.json"), 2u);
  EXPECT_EQ(ReleaseClient("", testing::kTestPlatform, server_.makeSession()).baseUrl(), "/");
}

TEST_F(ReleaseClientTest, ChannelNamesAreUsedAsTheyAre) {
  serveChannel("beta.2");
  ChannelRelease release = client().fetchChannel("beta.2", cancel_);
  EXPECT_EQ(release.channel, "beta.2");
  EXPECT_EQ(release.sequence, 12u);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].url, kBase + "releases/beta.2.json");
}

TEST_F(ReleaseClientTest, UnsafeNamesFailBeforeAnyRequest) {
  auto releases = client();
  // A separator, a parent directory, an empty name and a query string would each make the URL
  // point somewhere other than one file under releases/.
  for (std::string name : {"a/b", "..", "", "stable?x=1"})
    EXPECT_EQ(failureOf([&] { releases.fetchChannel(name, cancel_); }), "invalid channel name \"" + name + "\"");
  for (std::string version : {"../2.4.1", "2.4.1/x", ""})
    EXPECT_EQ(failureOf([&] { releases.fetchManifestVersion(version, cancel_); }),
              "invalid version \"" + version + "\"");
  // The refusals alone would not show when the check runs; the empty request list does.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ReleaseClientTest, OversizeChannelFileIsRefused) {
  std::string url = kBase + "releases/stable.json";
  // One byte over the limit. The body is not JSON either, so this error text also shows that size
  // is checked before the content is read.
  server_.serve(url, std::string(kChannelFileLimit + 1, ' '));
  EXPECT_EQ(failureOf([&] { client().fetchChannel("stable", cancel_); }), url + " is larger than expected");
}

TEST_F(ReleaseClientTest, TamperedChannelFileFailsItsSignature) {
  // A valid signature, but over another document.
  Json envelope = Json::parse(testing::signWithDevKey(channelText("stable")));
  // Both signatures come from the same key, so only the check against the payload can fail. The
  // rfind at position 0 below tests for a prefix and leaves the rest of the message open.
  envelope["signature"] = Json::parse(testing::signWithDevKey(channelText("beta")))["signature"];
  server_.serve(kBase + "releases/stable.json", envelope.dump(2));
  EXPECT_EQ(failureOf([&] { client().fetchChannel("stable", cancel_); }).rfind("release channel stable", 0), 0u);
}

TEST_F(ReleaseClientTest, ExpiredChannelFileIsRefused) {
  Json channel = Json::parse(channelText("stable"));
  // Counted in seconds since 1970, this is 2001-09-09 01:46:40 UTC. The text is signed after the
  // change, so the expiry is what fails and not the signature.
  channel["expires"] = 1000000000;
  server_.serve(kBase + "releases/stable.json", testing::signWithDevKey(channel.dump(2)));
  EXPECT_EQ(failureOf([&] { client().fetchChannel("stable", cancel_); }),
            "release channel file for stable expired on 2001-09-09 01:46:40 UTC");

  channel["expires"] = 32503680000;  // the year 3000
  // Serving the same URL again replaces the expired file.
  server_.serve(kBase + "releases/stable.json", testing::signWithDevKey(channel.dump(2)));
  EXPECT_EQ(client().fetchChannel("stable", cancel_).expires, std::optional<std::uint64_t>(32503680000));
}

TEST_F(ReleaseClientTest, ManifestNamedByTheChannel) {
  serveChannel("stable");
  auto releases = client();
  ChannelRelease release = releases.fetchChannel("stable", cancel_);
  FetchedManifest fetched = releases.fetchManifest(release, cancel_);
  EXPECT_EQ(fetched.signedText, signedManifest_);
  EXPECT_EQ(fetched.manifest.version, "2.4.1");
  EXPECT_EQ(fetched.manifest.platform, testing::kTestPlatform);
  EXPECT_EQ(fetched.manifest.files.size(), 3u);
}

TEST_F(ReleaseClientTest, ManifestMustMatchTheChannelReference) {
  serveChannel("stable");
  auto releases = client();
  ChannelRelease release = releases.fetchChannel("stable", cancel_);
  std::string url = kBase + "manifests/2.4.1-win-x86_64.json";
  std::string changed = signedManifest_;
  // Flipping one bit keeps the size, so only the digest can tell this text from the right one.
  changed[changed.size() / 2] ^= 1;
  // One byte too many, the right size with a changed byte, and one byte too few: all three end in
  // the same message.
  for (const std::string& served : {signedManifest_ + "\n", changed, signedManifest_.substr(1)}) {
    server_.serve(url, served);
    EXPECT_EQ(failureOf([&] { releases.fetchManifest(release, cancel_); }),
              "manifest for 2.4.1 does not match the channel file");
  }
  // The copy keeps its version but lists no platforms, so the lookup for the client's platform
  // fails before a digest matters.
  ChannelRelease elsewhere = release;
  elsewhere.platforms.clear();
  EXPECT_EQ(failureOf([&] { releases.fetchManifest(elsewhere, cancel_); }),
            "release 2.4.1 is not available for win-x86_64");
}

// The update path: a delta from the manifest stored for 2.4.0 when that is
// the document the delta was made from, else the compressed form.
TEST_F(ReleaseClientTest, ManifestByADeltaFromTheStoredManifest) {
  testing::TempDir dir;
  const Layout layout{dir.path() / "root"};
  std::string oldPayload = testing::releaseFixture("manifest.json");
  // Only the first "2.4.1" is replaced, and by text of the same length. The result is signed anew
  // to make a valid older manifest.
  oldPayload.replace(oldPayload.find("2.4.1"), 5, "2.4.0");
  const std::string oldText = testing::signWithDevKey(oldPayload);
  publish::ObjectStore store(dir.path() / "tree");
  Json channel = Json::parse(channelText("stable"));
  // The forms are merged into the platform's entry, which keeps the digest and size of the signed
  // manifest. Their objects are written to the store and served from there below.
  channel["platforms"][testing::kTestPlatform].update(publish::manifestForms(signedManifest_, {{"2.4.0", oldText, {}}}, store));
  server_.serve(kBase + "releases/stable.json", testing::signWithDevKey(channel.dump(2)));
  // An object's file name is its digest, which is also the last part of its URL.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "tree" / "objects")) {
    server_.serve(kBase + "objects/" + entry.path().filename().string(), testing::readText(entry.path()));
  }
  auto releases = client();
  const ChannelRelease release = releases.fetchChannel("stable", cancel_);
  const ManifestRef& ref = release.platforms.at(testing::kTestPlatform);
  ASSERT_EQ(ref.deltas.size(), 1u);
  const std::string deltaUrl = kBase + "objects/" + ref.deltas[0].object.sha256;
  const std::string zstdUrl = kBase + "objects/" + ref.zstd->sha256;
  const std::string plainUrl = kBase + "manifests/2.4.1-win-x86_64.json";

  // The stored text is the very one the delta was made from, so the delta applies and neither
  // fallback is requested.
  storeManifest(layout, testing::kTestPlatform, oldText, "2.4.0");
  FetchedManifest fetched = releases.fetchManifest(release, layout, cancel_);
  EXPECT_EQ(fetched.signedText, signedManifest_);
  EXPECT_EQ(fetched.manifest.version, "2.4.1");
  EXPECT_EQ(server_.requestCount(deltaUrl), 1u);
  EXPECT_EQ(server_.requestCount(zstdUrl) + server_.requestCount(plainUrl), 0u);

  // A trailing space leaves the JSON meaning alone but changes the signed bytes. The stored 2.4.0
  // manifest is now a different document, and a delta cannot be applied to it.
  storeManifest(layout, testing::kTestPlatform, testing::signWithDevKey(oldPayload + " "), "2.4.0");
  // The capture has to exist before the fetch that writes the log line.
  LogCapture log;
  EXPECT_EQ(releases.fetchManifest(release, layout, cancel_).signedText, signedManifest_);
  EXPECT_NE(log.take().find("manifest delta for 2.4.1 from 2.4.0 is unusable: stored manifest for 2.4.0 is another "
                            "document"),
            std::string::npos);
  // Counts run on through the test, so 1 here is still the download from the first fetch.
  EXPECT_EQ(server_.requestCount(deltaUrl), 1u) << "no delta is fetched without its reference";
  EXPECT_EQ(server_.requestCount(zstdUrl), 1u);
  EXPECT_EQ(server_.requestCount(plainUrl), 0u);

  // Asked without a root to look in, the client takes the compressed form.
  EXPECT_EQ(releases.fetchManifest(release, cancel_).signedText, signedManifest_);
  EXPECT_EQ(server_.requestCount(zstdUrl), 2u);
  EXPECT_EQ(server_.requestCount(plainUrl), 0u);
}

TEST_F(ReleaseClientTest, ManifestOfAnExplicitVersion) {
  // No channel file is served in this test; the version and platform alone give the URL.
  FetchedManifest fetched = client().fetchManifestVersion("2.4.1", cancel_);
  EXPECT_EQ(fetched.signedText, signedManifest_);
  EXPECT_EQ(fetched.manifest.version, "2.4.1");
  EXPECT_EQ(failureOf([&] { client().fetchManifestVersion("2.4.2", cancel_); }),
            "HTTP 404 for " + kBase + "manifests/2.4.2-win-x86_64.json");
}

TEST_F(ReleaseClientTest, ManifestOfAnotherVersionIsRefused) {
  // The signature is valid and the file is found, so the refusal has to come from the version
  // inside, 2.4.1, not being the one asked for.
  server_.serve(kBase + "manifests/2.4.0-win-x86_64.json", signedManifest_);
  EXPECT_THROW(client().fetchManifestVersion("2.4.0", cancel_), Error);
}

}  // namespace
}  // namespace ulvenor::boot
