// The compressed form and deltas of each manifest that the publishing tool
// lists in the channel file.
#include "tools/publish/manifest_forms.h"

#include <gtest/gtest.h>

#include "release/channel_release.h"
#include "release/digest.h"
#include "release/envelope.h"
#include "tests/unit/test_support.h"
#include "tools/publish/release_tree.h"

namespace ulvenor::boot::publish {
namespace {
namespace fs = std::filesystem;
using boot::testing::readText;
using boot::testing::writeText;

const fs::path kKeys = ULVENOR_TEST_KEYS_DIR;

// Publishes small releases into a temporary tree and reads the results back. publish writes one
// version, reference takes the manifest's entry from the signed channel file, and manifestText and
// object load the files that the entry names. Each publish replaces the channel file, so reference
// describes the latest release only.
class PublishManifestForms : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forty similar entries make the manifest long and repetitive. The size checks depend on that:
    // the compressed form must be less than half of the document, and a delta smaller still.
    for (int i = 0; i < 40; ++i) writeText(app() / ("data/file" + std::to_string(i) + ".txt"), "content " + std::to_string(i));
    writeText(app() / "app.exe", "program 1");
  }

  fs::path app() const { return dir_.path() / "app"; }
  fs::path tree() const { return dir_.path() / "out"; }

  // Only app.exe changes with the version, so successive manifests are nearly alike, which suits
  // deltas. Each call in a test needs a new version, since a published one cannot be replaced.
  void publish(const std::string& version, unsigned deltaVersions = kDefaultDeltaVersions) {
    writeText(app() / "app.exe", "program " + version);
    ReleaseRequest request;
    request.keyFile = kKeys / "dev-release.key.pem";
    request.channel = "stable";
    request.version = version;
    request.appFolder = app();
    request.executable = "app.exe";
    request.encoding.zstdLevel = 3;
    request.encoding.deltaVersions = deltaVersions;
    request.tree = tree();
    publishRelease(request);
  }

  // The payload is parsed only after its signature has been checked. at throws if the platform is
  // not listed, which fails the test instead of giving an empty entry.
  ManifestRef reference() const {
    const std::string payload = verifyEnvelope(readText(tree() / "releases" / "stable.json"), "release channel");
    return parseChannelRelease(payload, "stable").platforms.at("win-x86_64");
  }
  std::string manifestText(const std::string& version) const {
    return readText(tree() / "manifests" / (version + "-win-x86_64.json"));
  }
  std::string object(const std::string& digest) const { return readText(tree() / "objects" / digest); }
  std::vector<std::string> verify() const {
    return verifyTree(readText(kKeys / "dev-release.pub.pem"), tree()).problems;
  }

  boot::testing::TempDir dir_;
};

TEST_F(PublishManifestForms, TheChannelListsFormsThatRebuildTheManifest) {
  publish("1.0");
  publish("1.1");
  publish("1.2");
  const ManifestRef ref = reference();
  const std::string document = manifestText("1.2");
  // The compressed form is optional and is dereferenced below, so the test has to stop here if it
  // is absent.
  ASSERT_TRUE(ref.zstd);
  EXPECT_LT(ref.zstd->size * 2, document.size());
  // The compressed form is decoded with an empty reference: it rebuilds the signed document
  // without any older manifest.
  EXPECT_TRUE(formRebuilds(asBytes(object(ref.zstd->sha256)), "", document));
  ASSERT_EQ(ref.deltas.size(), 2u);  // newest first, as many as --delta-versions
  const char* const versions[] = {"1.1", "1.0"};
  for (std::size_t i = 0; i < ref.deltas.size(); ++i) {
    const ManifestDelta& delta = ref.deltas[i];
    const std::string old = manifestText(versions[i]);
    EXPECT_EQ(delta.fromVersion, versions[i]);
    // The digest and size describe the old manifest as it lies on disk, envelope included. The
    // decoding below uses only the payload inside that envelope as its reference.
    EXPECT_EQ(delta.fromSha256, sha256Hex(old));
    EXPECT_EQ(delta.fromSize, old.size());
    EXPECT_LT(delta.object.size, ref.zstd->size);
    const std::string encoded = object(delta.object.sha256);
    EXPECT_EQ(sha256Hex(encoded), delta.object.sha256);
    const std::string oldPayload = verifyEnvelope(old, "old");
    EXPECT_TRUE(formRebuilds(asBytes(encoded), oldPayload, document));
    // One added space makes the reference a different one, and rebuilding must then fail, not
    // produce another document.
    EXPECT_FALSE(formRebuilds(asBytes(encoded), oldPayload + " ", document)) << "another reference";
  }
  EXPECT_EQ(verify(), std::vector<std::string>{});
}

TEST_F(PublishManifestForms, DeltaVersionsZeroListsOnlyTheCompressedForm) {
  publish("1.0");
  EXPECT_TRUE(reference().deltas.empty()) << "a first release has nothing to make deltas from";
  // The older release 1.0 is present, so the missing deltas are due to the zero alone.
  publish("1.1", 0);
  EXPECT_TRUE(reference().zstd);
  EXPECT_TRUE(reference().deltas.empty());
}

TEST_F(PublishManifestForms, VerifyFindsADamagedOrMissingForm) {
  publish("1.0");
  publish("1.1");
  const ManifestRef ref = reference();
  ASSERT_EQ(ref.deltas.size(), 1u);
  const fs::path delta = tree() / "objects" / ref.deltas[0].object.sha256;
  std::string bytes = readText(delta);
  // Flipping one bit keeps the size, so only the digest can reveal the damage.
  bytes[bytes.size() / 2] ^= 1;
  writeText(delta, bytes);
  fs::remove(tree() / "objects" / ref.zstd->sha256);
  const auto problems = verify();
  // Both faults must be reported in one run, the compressed form before the delta.
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_NE(problems[0].find("compressed form: object " + ref.zstd->sha256 + " is missing"), std::string::npos)
      << problems[0];
  EXPECT_NE(problems[1].find("delta from 1.0: object " + ref.deltas[0].object.sha256 + " does not match its digest"),
            std::string::npos)
      << problems[1];
}

// Forms serve only the channel file that lists them: once it is replaced,
// nothing names them and garbage collection removes them with nothing else.
TEST_F(PublishManifestForms, GarbageCollectionRemovesOnlyTheFormsOfReplacedChannelFiles) {
  publish("1.0");
  // This has to be read before 1.1 is published, because the channel file that names the form is
  // then replaced.
  const ManifestRef first = reference();
  publish("1.1");
  const GarbageReport report = collectGarbage(tree(), false);
  // The first release had no deltas, so its compressed form is the single object that becomes
  // unused. The 1.0 manifest stays in the tree and keeps its own file objects in use.
  EXPECT_EQ(report.removed, std::vector<std::string>{first.zstd->sha256});
  const ManifestRef second = reference();
  EXPECT_TRUE(fs::exists(tree() / "objects" / second.zstd->sha256));
  EXPECT_TRUE(fs::exists(tree() / "objects" / second.deltas.at(0).object.sha256));
  EXPECT_EQ(verify(), std::vector<std::string>{});
}

}  // namespace
}  // namespace ulvenor::boot::publish
