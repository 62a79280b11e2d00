// End to end: trees written by the publishing tool, read back with the
// bootstrapper's own readers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "base/error.h"
#include "build_settings.h"
#include "release/channel_release.h"
#include "release/digest.h"
#include "release/envelope.h"
#include "release/release_manifest.h"
#include "tests/unit/test_support.h"
#include "tools/publish/keys.h"
#include "tools/publish/release_documents.h"
#include "tools/publish/release_tree.h"
#include "tools/publish/tool.h"

namespace ulvenor::boot::publish {
namespace {
namespace fs = std::filesystem;
using boot::testing::TempDir;
using boot::testing::readText;
using boot::testing::writeText;

const fs::path kKeys = ULVENOR_TEST_KEYS_DIR;

using boot::testing::randomBytes;

using ::ulvenor::boot::testing::failureOf;

// Every file below a folder with its content, to see that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  // A folder that does not exist gives an empty map, where iterating over it would throw.
  if (!fs::exists(root)) return files;
  for (auto& entry : fs::recursive_directory_iterator(root)) {
    // Keys are relative paths with forward slashes, so they look the same on each platform.
    // Folders are left out, so a new empty folder does not count as a change.
    if (entry.is_regular_file()) files[entry.path().lexically_relative(root).generic_string()] = readText(entry.path());
  }
  return files;
}

// Publishes an application of four files and a runtime component of one file, then reads the tree
// back in two ways. request gives a complete, valid request that a test may alter before
// publishing. readAsBootstrapper follows the signed documents down to the objects, while
// verifyTree checks the tree as the tool does. The tests change the input or the tree between
// these steps.
class PublishRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    // The binaries are far larger than the largest chunk of 4096 bytes and are therefore cut into
    // several chunks. The short text file fits into one, and the empty file has none.
    writeText(app() / "bin" / "app.exe", randomBytes(40000, 1));
    writeText(app() / "data" / "big.bin", randomBytes(300000, 2));
    writeText(app() / "readme.txt", "hello");
    writeText(app() / "empty.cfg", "");
    writeText(runtime() / "lib" / "runtime.dll", randomBytes(20000, 3));
  }

  fs::path app() const { return dir_.path() / "app"; }
  fs::path runtime() const { return dir_.path() / "runtime"; }
  fs::path tree() const { return dir_.path() / "out"; }

  ReleaseRequest request(const std::string& version) const {
    ReleaseRequest request;
    request.keyFile = kKeys / "dev-release.key.pem";
    request.channel = "stable";
    request.version = version;
    request.appFolder = app();
    request.components = {{"runtime", "3.1", runtime()}};
    request.executable = "bin/app.exe";
    // The placeholder refers to the component by the name given in components. A name that is not
    // listed there makes publishing fail.
    request.args = {"--from-launcher", "{component:runtime}/lib"};
    request.env = {{"APP_HOME", "{app}"}};
    request.prependPaths = {{"PATH", "{component:runtime}/lib"}, {"PATH", "{app}/bin"}};
    request.icon = "bin/app.exe";
    // Small chunks give many objects from little data: big.bin, with 300000 bytes, needs at least
    // 74 chunks of at most 4096 bytes.
    request.chunkSizes = {256, 1024, 4096};
    request.tree = tree();
    return request;
  }

  // What an install does: the channel file, its manifest, every file assembled from objects.
  ReleaseManifest readAsBootstrapper(const std::string& channel) const {
    const std::string label = "release channel " + channel;
    ChannelRelease release =
        parseChannelRelease(verifyEnvelope(readText(tree() / "releases" / (channel + ".json")), label), channel);
    const ManifestRef& ref = release.platforms.at("win-x86_64");
    const std::string signedManifest = readText(tree() / ref.manifest);
    // The channel file records the size and digest of the manifest as signed, so they are compared
    // with the raw text before the envelope is opened.
    EXPECT_EQ(signedManifest.size(), ref.size);
    EXPECT_EQ(sha256Hex(signedManifest), ref.sha256);
    // The version from the channel file and the platform are passed in, so the manifest is read as
    // the one the channel announced.
    ReleaseManifest manifest =
        parseReleaseManifest(verifyEnvelope(signedManifest, "release manifest"), release.version, "win-x86_64");
    auto checkFiles = [&](const std::vector<FileEntry>& files, const fs::path& source) {
      for (const auto& entry : files) {
        std::string assembled;
        // Chunks are joined in the order in which the manifest lists them. An empty file has no
        // chunks and gives an empty string.
        for (const auto& chunk : entry.chunks) assembled += readText(tree() / "objects" / chunk.sha256);
        // The comparison uses the source folders as they are now. A test that edits its input
        // after publishing must publish again before it calls this helper, or the contents will
        // differ.
        EXPECT_EQ(assembled, readText(source / entry.path)) << entry.path;
      }
    };
    checkFiles(manifest.files, app());
    // Each component is compared with the one runtime folder, so the helper fits only requests
    // whose components come from there.
    for (const auto& component : manifest.components) checkFiles(component.files, runtime());
    return manifest;
  }

  std::string publicKey() const { return readText(kKeys / "dev-release.pub.pem"); }

  TempDir dir_;
};

TEST_F(PublishRelease, TreeIsReadByTheBootstrapperAndPassesVerify) {
  ReleaseSummary summary = publishRelease(request("1.0"));
  EXPECT_EQ(summary.sequence, 1u);
  // Files of components count too: four from the application and one from the runtime.
  EXPECT_EQ(summary.files, 5u);
  EXPECT_EQ(verifyTree(publicKey(), tree()).problems, std::vector<std::string>{});

  ReleaseManifest manifest = readAsBootstrapper("stable");
  EXPECT_EQ(manifest.version, "1.0");
  ASSERT_EQ(manifest.files.size(), 4u);
  // Files are listed in path order: bin/app.exe, data/big.bin, empty.cfg, readme.txt. Later tests
  // rely on these positions as well.
  EXPECT_EQ(manifest.files[0].path, "bin/app.exe");
  EXPECT_TRUE(manifest.files[0].executable);
  EXPECT_GT(manifest.files[0].chunks.size(), 1u);
  EXPECT_EQ(manifest.files[2].path, "empty.cfg");
  // An empty file is described by an empty chunk list, not by one chunk of zero bytes.
  EXPECT_TRUE(manifest.files[2].chunks.empty());
  ASSERT_EQ(manifest.components.size(), 1u);
  EXPECT_EQ(manifest.components[0].name, "runtime");
  EXPECT_EQ(manifest.components[0].version, "3.1");
  EXPECT_EQ(manifest.launch.executable, "bin/app.exe");
  EXPECT_EQ(manifest.icon, "bin/app.exe");
}

TEST_F(PublishRelease, SecondReleaseAddsOnlyChangedObjectsAndRaisesTheSequence) {
  const auto first = publishRelease(request("1.0"));
  std::string big = readText(app() / "data" / "big.bin");
  // Changing one byte in place keeps the length, so the data before and after it stays where it
  // was.
  big[150000] ^= 0x01;
  writeText(app() / "data" / "big.bin", big);
  const auto second = publishRelease(request("1.1"));
  EXPECT_EQ(second.sequence, 2u);
  EXPECT_GE(second.newObjects, 1u);
  // The changed byte alters the chunk that holds it. It can also move that chunk's end, and then
  // the following chunk differs too, so one or two new objects are right.
  EXPECT_LE(second.newObjects, 2u);
  EXPECT_LE(second.newObjectBytes, 2 * 4096u);
  // The counterpart to the small second release: the input holds 360005 bytes, which makes roughly
  // 350 chunks at the middle size of 1024.
  EXPECT_GT(first.newObjects, 100u);
  EXPECT_EQ(readAsBootstrapper("stable").version, "1.1");
  EXPECT_EQ(verifyTree(publicKey(), tree()).problems, std::vector<std::string>{});
}

TEST_F(PublishRelease, SmallObjectsArePackedAndAChangedFileRewritesOnlyItsPack) {
  // About 3.6 MB of small files: more than one pack.
  for (unsigned i = 0; i < 300; ++i) writeText(app() / "res" / ("r" + std::to_string(i)), randomBytes(12000, 100 + i));
  ReleaseRequest first = request("1.0");
  first.chunkSizes = {};        // the tool's own sizes: each small file is one chunk
  first.encoding.compress = false;  // random bytes would not shrink anyway
  publishRelease(first);
  const ReleaseManifest before = readAsBootstrapper("stable");
  // The test must stop with fewer than two packs, because packs[1] is read further down.
  ASSERT_GE(before.packs.size(), 2u);
  std::set<std::string> packed;
  for (const Pack& pack : before.packs) {
    const std::string bytes = readText(tree() / "objects" / pack.object.sha256);
    for (const PackedObject& object : pack.objects) {
      // insert reports false for a digest it has already seen, so this fails if an object is
      // packed twice, whether in one pack or in two.
      EXPECT_TRUE(packed.insert(object.storedSha256()).second);
      // A pack holds the stored bytes of its objects at the listed offsets. Each object also
      // remains as a file of its own, and the two copies must be equal.
      EXPECT_EQ(bytes.substr(object.offset, object.storedSize()), readText(tree() / "objects" / object.storedSha256()));
    }
  }
  for (const FileEntry& file : before.files) {
    // This checks both directions: small chunks must be in a pack, and larger ones must not. The
    // set holds digests of stored bytes, while the manifest gives digests of chunks. They can be
    // compared here only because compression is off.
    for (const Chunk& chunk : file.chunks) EXPECT_EQ(packed.contains(chunk.sha256), chunk.size <= kMaxPackedChunk);
  }
  EXPECT_EQ(verifyTree(publicKey(), tree()).problems, std::vector<std::string>{});

  // The new content has the same length as the old and is still a single chunk, so exactly one
  // object is new.
  writeText(app() / "res" / "r7", randomBytes(12000, 7));
  // The copy keeps the chunk sizes and the compression setting. Other values would change the
  // stored objects and with them the packs.
  ReleaseRequest second = first;
  second.version = "1.1";
  const ReleaseSummary summary = publishRelease(second);
  EXPECT_EQ(summary.newObjects, 1u);
  EXPECT_EQ(summary.newPacks, 1u);
  std::set<std::string> kept;
  for (const Pack& pack : before.packs) kept.insert(pack.object.sha256);
  std::size_t changed = 0;
  // The comparison yields 0 or 1, so the sum is the number of packs in the new release that the
  // old one did not have.
  for (const Pack& pack : readAsBootstrapper("stable").packs) changed += !kept.contains(pack.object.sha256);
  EXPECT_EQ(changed, 1u);

  // A pack whose bytes are not the objects it lists fails verify.
  const std::string damaged = before.packs[1].object.sha256;
  // The pack comes from release 1.0. Even if 1.1 replaced it, the manifest of 1.0 is still in the
  // tree, so verify must read it.
  std::string bytes = readText(tree() / "objects" / damaged);
  bytes[bytes.size() / 2] ^= 0x20;
  writeText(tree() / "objects" / damaged, bytes);
  const auto problems = verifyTree(publicKey(), tree()).problems;
  ASSERT_FALSE(problems.empty());
  // The digest appears twice because a pack is itself an object: first as the pack's name, then as
  // the object found damaged.
  EXPECT_NE(problems[0].find("pack " + damaged + ": object " + damaged + " does not match its digest"),
            std::string::npos)
      << problems[0];
}

TEST_F(PublishRelease, NoPacksWhenAskedForNone) {
  ReleaseRequest plain = request("1.0");
  plain.encoding.packs = false;
  publishRelease(plain);
  EXPECT_TRUE(readAsBootstrapper("stable").packs.empty());
}

TEST_F(PublishRelease, UnchangedFilesProduceNoNewObjects) {
  publishRelease(request("1.0"));
  // The new version number changes the manifest, and with it the compressed form kept among the
  // objects. The count stays 0 all the same, so it covers file contents only.
  EXPECT_EQ(publishRelease(request("1.0.1")).newObjects, 0u);
}

TEST_F(PublishRelease, TamperedObjectMakesVerifyFail) {
  publishRelease(request("1.0"));
  ReleaseManifest manifest = readAsBootstrapper("stable");
  // files[1] is data/big.bin, which has at least 74 chunks, so the fourth one exists.
  const std::string digest = manifest.files[1].chunks.at(3).sha256;
  std::string object = readText(tree() / "objects" / digest);
  // The size stays the same, so only comparing the digest can find the change.
  object[0] ^= 0x20;
  writeText(tree() / "objects" / digest, object);
  auto problems = verifyTree(publicKey(), tree()).problems;
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(problems[0].find("object " + digest + " does not match its digest"), std::string::npos) << problems[0];

  // The same object is now deleted, which must be reported as missing and not as damaged.
  fs::remove(tree() / "objects" / digest);
  problems = verifyTree(publicKey(), tree()).problems;
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(problems[0].find("object " + digest + " is missing"), std::string::npos) << problems[0];
}

TEST_F(PublishRelease, VerifyRejectsDocumentsOfAnotherKeyAndChangedManifests) {
  publishRelease(request("1.0"));
  KeyPair other = generateKeyPair();
  // The tree is intact, but its documents were signed with the development key, so checking
  // against another public key must find problems.
  EXPECT_FALSE(verifyTree(other.publicKeyPem, tree()).problems.empty());

  const fs::path manifest = tree() / "manifests" / "1.0-win-x86_64.json";
  // The newline leaves the signed content as it was. The file still no longer has the size and
  // digest that the channel file records for it.
  writeText(manifest, readText(manifest) + "\n");
  auto problems = verifyTree(publicKey(), tree()).problems;
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(problems[0].find("does not match its size and digest"), std::string::npos) << problems[0];
}

TEST_F(PublishRelease, PromotePointsAnotherChannelAtTheSameRelease) {
  publishRelease(request("1.0"));
  const auto objectsBefore = snapshot(tree() / "objects");
  EXPECT_EQ(promoteChannel(kKeys / "dev-release.key.pem", "stable", "beta", tree()), 1u);
  // Each channel counts its own sequence. Promoting the same release again raises beta from 1 to
  // 2, although stable is still at 1.
  EXPECT_EQ(promoteChannel(kKeys / "dev-release.key.pem", "stable", "beta", tree()), 2u);
  // Promotion reuses the objects of the release: none is added, removed or rewritten.
  EXPECT_EQ(snapshot(tree() / "objects"), objectsBefore);
  EXPECT_EQ(readAsBootstrapper("beta").version, "1.0");
  EXPECT_EQ(failureOf([&] { promoteChannel(kKeys / "dev-release.key.pem", "nightly", "beta", tree()); }),
            "channel nightly has no release to promote");
  EXPECT_EQ(verifyTree(publicKey(), tree()).problems, std::vector<std::string>{});
}

TEST_F(PublishRelease, BootstrapperOfferIsKeptAcrossReleasesAndItsObjectsSurviveGc) {
  writeText(dir_.path() / "Ulvenor.exe", randomBytes(30000, 9));
  auto withBootstrapper = request("1.0");
  withBootstrapper.bootstrapperExe = dir_.path() / "Ulvenor.exe";
  withBootstrapper.bootstrapperVersion = "2.0.0";
  publishRelease(withBootstrapper);
  // The file is read anew at each call, so the digest kept below must be taken before 1.1 is
  // published.
  auto channel = [&] {
    return parseChannelRelease(
        verifyEnvelope(readText(tree() / "releases" / "stable.json"), "release channel stable"), "stable");
  };
  // The compressed form of 1.0's manifest served only the channel file that 1.1 replaces.
  const std::string replacedForm = channel().platforms.at("win-x86_64").zstd->sha256;
  // This request names no bootstrapper, so the offer seen afterwards can only have been carried
  // over from the previous channel file.
  publishRelease(request("1.1"));
  ChannelRelease release = channel();
  EXPECT_EQ(release.bootstrapperVersion, "2.0.0");
  ASSERT_EQ(release.bootstrapper.count("win-x86_64"), 1u);
  EXPECT_EQ(release.bootstrapper.at("win-x86_64").path, "Ulvenor.exe");
  // The whole list is compared: had garbage collection also dropped an object of the carried-over
  // bootstrapper, the list would be longer.
  EXPECT_EQ(collectGarbage(tree(), false).removed, std::vector<std::string>{replacedForm});
  EXPECT_EQ(verifyTree(publicKey(), tree()).problems, std::vector<std::string>{});
}

TEST_F(PublishRelease, GcRemovesOnlyUnreferencedObjects) {
  publishRelease(request("1.0"));
  const std::string stray = "stray object";
  // The object is named by its own digest like a real one, so only the lack of a reference marks
  // it as garbage.
  writeText(tree() / "objects" / sha256Hex(stray), stray);
  // The name is not a digest. Such a file must be neither reported nor removed.
  writeText(tree() / "objects" / "README", "not an object");
  GarbageReport dry = collectGarbage(tree(), true);
  // The dry run must name the same object as the real run, but leave it in place.
  EXPECT_EQ(dry.removed, std::vector<std::string>{sha256Hex(stray)});
  EXPECT_TRUE(fs::exists(tree() / "objects" / sha256Hex(stray)));
  EXPECT_EQ(collectGarbage(tree(), false).removed.size(), 1u);
  EXPECT_FALSE(fs::exists(tree() / "objects" / sha256Hex(stray)));
  EXPECT_TRUE(fs::exists(tree() / "objects" / "README"));
  EXPECT_EQ(verifyTree(publicKey(), tree()).problems, std::vector<std::string>{});
}

TEST_F(PublishRelease, BadInputIsRefusedAndWritesNothing) {
  // One change that makes a valid request unacceptable. A null message means that any failure will
  // do. Otherwise the text must match exactly.
  struct Case {
    const char* name;
    std::function<void(ReleaseRequest&)> change;
    const char* message;
  };
  // Control characters are shown as "?" in messages, so "a\n&echo" is reported as "a?&echo". The
  // value with a NUL is built with its length of 5, because a string made from the bare literal
  // would end at the NUL and hold only "a".
  const Case cases[] = {
      {"launch executable missing", [](ReleaseRequest& r) { r.executable = "bin/other.exe"; },
       "launch executable \"bin/other.exe\" is not one of the application's files"},
      {"icon missing", [](ReleaseRequest& r) { r.icon = "icon.ico"; },
       "icon \"icon.ico\" is not one of the application's files"},
      {"executable of a component", [](ReleaseRequest& r) { r.executable = "lib/runtime.dll"; },
       "launch executable \"lib/runtime.dll\" is not one of the application's files"},
      {"unreadable key", [this](ReleaseRequest& r) { r.keyFile = dir_.path() / "no.key.pem"; }, nullptr},
      {"public key as private key", [](ReleaseRequest& r) { r.keyFile = kKeys / "dev-release.pub.pem"; }, nullptr},
      {"invalid version", [](ReleaseRequest& r) { r.version = "../1.0"; }, nullptr},
      {"invalid channel", [](ReleaseRequest& r) { r.channel = "a/b"; }, nullptr},
      {"invalid component name", [this](ReleaseRequest& r) { r.components = {{".hidden", "1", runtime()}}; }, nullptr},
      {"unknown placeholder", [](ReleaseRequest& r) { r.args = {"{data}/x"}; },
       "launch value \"{data}/x\" uses unknown placeholder {data}"},
      {"missing component reference", [](ReleaseRequest& r) { r.env = {{"X", "{component:gone}"}}; },
       "release manifest launch refers to a missing component"},
      {"literal launch path", [](ReleaseRequest& r) { r.prependPaths = {{"PATH", "C:\\bin"}}; }, nullptr},
      {"bad env name", [](ReleaseRequest& r) { r.env = {{"A-B", "x"}}; }, nullptr},
      {"line break in an argument", [](ReleaseRequest& r) { r.args = {"a\n&echo"}; },
       "launch value \"a?&echo\" holds a control character"},
      {"NUL in an env value", [](ReleaseRequest& r) { r.env = {{"X", std::string("a\0B=1", 5)}}; },
       "launch value \"a?B=1\" holds a control character"},
      {"inconsistent chunk sizes", [](ReleaseRequest& r) { r.chunkSizes = {4096, 1024, 8192}; }, nullptr},
      {"output inside the input", [this](ReleaseRequest& r) { r.tree = app() / "out"; }, nullptr},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh valid request, so its single change is the only possible
    // reason for the failure.
    auto bad = request("1.0");
    c.change(bad);
    std::string message = failureOf([&] { publishRelease(bad); });
    // This is the only check of the outcome for the cases without a message.
    EXPECT_NE(message, "(no failure)") << c.name;
    if (c.message) {
      EXPECT_EQ(message, c.message) << c.name;
    }
    // The request must be refused before the first write, so the tree folder may not even have
    // been created.
    EXPECT_FALSE(fs::exists(tree())) << c.name;
    // One case moves the output into the application folder, where the check of tree() would not
    // notice it.
    EXPECT_FALSE(fs::exists(app() / "out")) << c.name;
  }
}

TEST_F(PublishRelease, BatchFilesAreRefusedAsLaunchExecutables) {
  // The second name has a capitalised extension and lies in a subfolder, so the check must ignore
  // letter case and look at the end of the path.
  for (const char* name : {"run.cmd", "bin/Start.BAT"}) {
    // The file really exists in the application folder. Without it, the request would be refused
    // for a missing executable.
    writeText(app() / name, "@echo off");
    auto batch = request("1.0");
    batch.executable = name;
    EXPECT_EQ(failureOf([&] { publishRelease(batch); }),
              std::string("manifest launch executable \"") + name + "\" is a batch file, which cannot be started safely");
    EXPECT_FALSE(fs::exists(tree())) << name;
  }
}

// Seconds since 1970 UTC by the same clock the tool reads.
std::uint64_t now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

constexpr std::uint64_t kDay = 86400;

TEST_F(PublishRelease, ChannelFilesExpireAfterTheirValidity) {
  auto channelOf = [&](const std::string& name) {
    return parseChannelRelease(
        verifyEnvelope(readText(tree() / "releases" / (name + ".json")), "release channel " + name), name);
  };
  // The tool reads the clock itself, so the exact expiry is unknown. Times taken before and after
  // the call enclose it: the expiry must lie between before plus 90 days and after plus 90 days.
  // 90 days is what applies when the request sets no validity.
  std::uint64_t before = now();
  publishRelease(request("1.0"));
  std::uint64_t after = now();
  // The expiry is optional and is dereferenced next, so the test stops here if there is none.
  ASSERT_TRUE(channelOf("stable").expires.has_value());
  EXPECT_GE(*channelOf("stable").expires, before + 90 * kDay);
  EXPECT_LE(*channelOf("stable").expires, after + 90 * kDay);

  auto shortLived = request("1.1");
  shortLived.validDays = 7;
  before = now();
  publishRelease(shortLived);
  after = now();
  EXPECT_GE(*channelOf("stable").expires, before + 7 * kDay);
  EXPECT_LE(*channelOf("stable").expires, after + 7 * kDay);

  before = now();
  // The promoted channel file gets its own 30 days, counted from the promotion, and does not
  // inherit the 7 days of stable.
  promoteChannel(kKeys / "dev-release.key.pem", "stable", "beta", tree(), 30);
  after = now();
  EXPECT_GE(*channelOf("beta").expires, before + 30 * kDay);
  EXPECT_LE(*channelOf("beta").expires, after + 30 * kDay);
  EXPECT_EQ(verifyTree(publicKey(), tree()).problems, std::vector<std::string>{});
}

TEST_F(PublishRelease, RefreshSignsTheChannelAgainWithTheNextSequenceAndANewExpiry) {
  publishRelease(request("1.0"));
  const fs::path channelFile = tree() / "releases" / "stable.json";
  // The payload is kept as a whole document, so that a field changed by mistake is noticed later,
  // whatever its name.
  const Json before = Json::parse(verifyEnvelope(readText(channelFile), "release channel stable"));

  const std::uint64_t earliest = now();
  const ChannelRefresh refresh = refreshChannel(kKeys / "dev-release.key.pem", "stable", 30, tree());
  const std::uint64_t latest = now();
  EXPECT_EQ(refresh.sequence, 2u);
  EXPECT_GE(refresh.expires, earliest + 30 * kDay);
  EXPECT_LE(refresh.expires, latest + 30 * kDay);

  Json after = Json::parse(verifyEnvelope(readText(channelFile), "release channel stable"));
  EXPECT_EQ(after["sequence"], 2u);
  EXPECT_EQ(after["expires"], refresh.expires);
  // The two fields that may change get their old values back. If the documents are then equal,
  // refreshing has touched nothing else.
  after["sequence"] = before["sequence"];
  after["expires"] = before["expires"];
  EXPECT_EQ(after, before);
  // The refreshed channel must still lead to the same release, with each file readable from its
  // objects.
  EXPECT_EQ(readAsBootstrapper("stable").version, "1.0");
  EXPECT_EQ(verifyTree(publicKey(), tree()).problems, std::vector<std::string>{});

  EXPECT_EQ(failureOf([&] { refreshChannel(kKeys / "dev-release.key.pem", "nightly", 30, tree()); }),
            "channel nightly has no release to refresh");
}

TEST_F(PublishRelease, VerifyWarnsAboutAChannelFileWithoutExpiryUntilItIsRefreshed) {
  publishRelease(request("1.0"));
  EXPECT_TRUE(verifyTree(publicKey(), tree()).warnings.empty());
  const fs::path channelFile = tree() / "releases" / "stable.json";
  Json document = Json::parse(verifyEnvelope(readText(channelFile), "release channel stable"));
  document.erase("expires");
  // The changed document has to be signed again. Otherwise verify would report a bad signature as
  // a problem and the warning could not be tested alone.
  writeText(channelFile, signDocument(document.dump(2) + "\n", readPrivateKey(kKeys / "dev-release.key.pem")));

  const TreeFindings findings = verifyTree(publicKey(), tree());
  // A missing expiry is a warning and not a problem.
  EXPECT_EQ(findings.problems, std::vector<std::string>{});
  EXPECT_EQ(findings.warnings,
            std::vector<std::string>{"releases/stable.json has no expiry: it never expires, and installs that "
                                     "accepted an expiring file of stable refuse it; \"ulvenor-publish refresh "
                                     "--channel stable\" signs it again with one"});
  // Warnings alone leave the exit code at 0, so a script that runs verify does not stop because of
  // them.
  EXPECT_EQ(runPublishTool({"verify", "--public-key", (kKeys / "dev-release.pub.pem").string(), tree().string()}), 0);

  refreshChannel(kKeys / "dev-release.key.pem", "stable", 30, tree());
  EXPECT_TRUE(verifyTree(publicKey(), tree()).warnings.empty());
}

TEST_F(PublishRelease, RefreshCommandTakesItsValidityInDays) {
  publishRelease(request("1.0"));
  const std::string key = (kKeys / "dev-release.key.pem").string();
  const std::string out = tree().string();
  EXPECT_EQ(runPublishTool({"refresh", "--key", key, "--channel", "stable", out}), 0);
  // 3650 days is the longest validity accepted. The next value, 3651, is among the refused ones
  // below.
  EXPECT_EQ(runPublishTool({"refresh", "--key", key, "--channel", "stable", "--valid-days", "3650", out}), 0);
  // These values are zero, one above the limit, a number with a unit, an empty text, a negative
  // number, and a number too large for any integer type. The last must be refused and not wrap
  // round to something valid.
  for (const char* days : {"0", "3651", "7d", "", "-1", "99999999999999999999999"}) {
    EXPECT_EQ(runPublishTool({"refresh", "--key", key, "--channel", "stable", "--valid-days", days, out}), 1) << days;
  }
  EXPECT_EQ(runPublishTool({"refresh", "--key", key, out}), 1);  // no channel
  const ChannelRelease release = parseChannelRelease(
      verifyEnvelope(readText(tree() / "releases" / "stable.json"), "release channel stable"), "stable");
  // The release counts as 1 and the two successful refreshes as 2 and 3. The refused commands have
  // not moved the sequence.
  EXPECT_EQ(release.sequence, 3u);
  // The last successful refresh asked for 3650 days. One day less is required here, because some
  // time has passed since then.
  EXPECT_GE(*release.expires, now() + 3649 * kDay);
}

TEST_F(PublishRelease, RefusesToReplaceAPublishedVersionOrAForeignChannelFile) {
  publishRelease(request("1.0"));
  const auto before = snapshot(tree());
  // The request is the same as the first one, yet it is refused: a version counts as taken even if
  // its content would not change.
  EXPECT_NE(failureOf([&] { publishRelease(request("1.0")); }).find("already exists"), std::string::npos);
  EXPECT_EQ(snapshot(tree()), before);

  // A channel file this key did not sign is not silently replaced.
  const fs::path otherKey = dir_.path() / "other";
  // This writes other.key.pem and other.pub.pem, and the first is used to sign below.
  writeKeyPair(generateKeyPair(), otherKey);
  auto foreign = request("2.0");
  foreign.keyFile = dir_.path() / "other.key.pem";
  // Version 2.0 is new, so the only obstacle is the existing channel file, whose signature does
  // not fit the other key.
  EXPECT_NE(failureOf([&] { publishRelease(foreign); }).find("has an invalid signature"), std::string::npos);
  // The whole tree is compared, so the refusal must also come before any manifest or object of 2.0
  // is written.
  EXPECT_EQ(snapshot(tree()), before);
}

TEST(PublishTool, CommandLineRunsReleaseVerifyAndGc) {
  TempDir dir;
  writeText(dir.path() / "app" / "app.exe", randomBytes(5000, 4));
  const std::string out = (dir.path() / "out").string();
  const std::string key = (kKeys / "dev-release.key.pem").string();
  // The command mixes the ways of giving options: a value in the next argument, a value after "=",
  // a value that itself begins with dashes, and sizes with or without the suffix K. "--safe-mode"
  // must be taken as the value of "--arg" and not as an option of the tool.
  EXPECT_EQ(runPublishTool({"release", "--key", key, "--channel", "stable", "--version", "1.0", "--app",
                            (dir.path() / "app").string(), "--exe=app.exe", "--arg", "--safe-mode",
                            "--avg-chunk", "1K", "--min-chunk", "256", "--max-chunk", "4K", out}),
            0);
  EXPECT_EQ(runPublishTool({"verify", "--public-key", (kKeys / "dev-release.pub.pem").string(), out}), 0);
  EXPECT_EQ(runPublishTool({"gc", "--dry-run", out}), 0);
  EXPECT_EQ(runPublishTool({"release", "--channel", "stable", out}), 1);           // no key
  EXPECT_EQ(runPublishTool({"release", "--bogus", "x", out}), 1);                  // unknown option
  // An unknown command returns 2, while a known command that is refused or fails returns 1.
  EXPECT_EQ(runPublishTool({"frobnicate"}), 2);
  EXPECT_EQ(runPublishTool({"verify", "--public-key", key, out}), 1);  // a private key is no public key
}

// Whether this build trusts the development key of tests/keys.
bool buildTrustsTheDevelopmentKey() { return readText(kKeys / "dev-release.pub.pem") == build::kReleasePublicKeyPem; }

TEST(PublishTool, SignPayloadExistsOnlyInBuildsThatTrustTheDevelopmentKey) {
  TempDir dir;
  writeText(dir.path() / "payload.json", "{}");
  const int result = runPublishTool({"sign-payload", "--key", (kKeys / "dev-release.key.pem").string(),
                                     (dir.path() / "payload.json").string(), (dir.path() / "signed.json").string()});
  // Where the command is left out, its name is unknown to the tool and gives 2, as for any other
  // unknown command.
  EXPECT_EQ(result, buildTrustsTheDevelopmentKey() ? 0 : 2);
}

TEST(PublishTool, SignPayloadSealsTheBytesAsGivenForTheBootstrapper) {
  if (!buildTrustsTheDevelopmentKey()) GTEST_SKIP() << "sign-payload is left out of this build";
  TempDir dir;
  // A document `release` would refuse to write; the bytes are signed untouched.
  const std::string payload = "{\"files\": [{\"path\": \"../x\"}],  \"schema\": 1}\r\n";
  writeText(dir.path() / "payload.json", payload);
  const std::string key = (kKeys / "dev-release.key.pem").string();
  // The folder out does not exist yet, so the command has to create it.
  const std::string envelope = (dir.path() / "out" / "signed.json").string();

  EXPECT_EQ(runPublishTool({"sign-payload", "--key", key, (dir.path() / "payload.json").string(), envelope}), 0);
  // The payload must come back byte for byte, with its double space and its CR LF ending. Parsing
  // the document and writing it again would lose these.
  EXPECT_EQ(verifyEnvelope(readText(envelope), "release manifest"), payload);

  // An input file that cannot be read is a failure of a known command, so it gives 1 and not 2.
  EXPECT_EQ(runPublishTool({"sign-payload", "--key", key, (dir.path() / "missing.json").string(), envelope}), 1);
  EXPECT_EQ(runPublishTool({"sign-payload", (dir.path() / "payload.json").string(), envelope}), 1);  // no key
}

TEST(PublishKeys, GeneratedPairSignsAndVerifiesInTheBootstrapperForm) {
  KeyPair pair = generateKeyPair();
  EXPECT_EQ(pair.publicKeyPem.size(), 178u);
  // rfind with position 0 can match only at the very beginning, so this tests that the text starts
  // with the header line.
  EXPECT_EQ(pair.publicKeyPem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  TempDir dir;
  writeKeyPair(pair, dir.path() / "release");
  // The private key file alone must yield the matching public key, because signing starts from
  // that file only.
  EXPECT_EQ(readPrivateKey(dir.path() / "release.key.pem").publicKeyPem, pair.publicKeyPem);
  EXPECT_EQ(readPublicKey(dir.path() / "release.pub.pem"), pair.publicKeyPem);
  // A second pair under the same name is refused, since overwriting would destroy a key that may
  // already be in use.
  EXPECT_NE(failureOf([&] { writeKeyPair(generateKeyPair(), dir.path() / "release"); }).find("already exists"),
            std::string::npos);
  // The refused pair was newly generated and has a different public key, so equality shows that
  // the first file was left as it was.
  EXPECT_EQ(readPublicKey(dir.path() / "release.pub.pem"), pair.publicKeyPem);
}

}  // namespace
}  // namespace ulvenor::boot::publish
