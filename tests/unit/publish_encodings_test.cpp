// Compressed objects, deltas and the channel history in trees written by the
// publishing tool.
#include <gtest/gtest.h>

#include <zstd.h>

#include <random>
#include <set>

#include "base/error.h"
#include "base/format_size.h"
#include "build_settings.h"
#include "release/channel_release.h"
#include "release/digest.h"
#include "release/envelope.h"
#include "release/release_manifest.h"
#include "tests/unit/test_support.h"
#include "tools/publish/channel_history.h"
#include "tools/publish/decode_check.h"
#include "tools/publish/file_deltas.h"
#include "tools/publish/release_tree.h"
#include "tools/publish/tool.h"

namespace ulvenor::boot::publish {
namespace {
namespace fs = std::filesystem;
using boot::testing::TempDir;
using boot::testing::failureOf;
using boot::testing::readText;
using boot::testing::writeText;

const fs::path kKeys = ULVENOR_TEST_KEYS_DIR;

using boot::testing::randomBytes;

// Text-like bytes that compress well, different per seed.
std::string wordyBytes(std::size_t count, std::uint32_t seed) {
  // The standard fixes the numbers mt19937 produces for a seed, so taking them modulo 6 without a
  // distribution gives the same text on any platform. The last word may be cut to reach the exact
  // count.
  static const char* const kWords[] = {"install ", "update ", "channel ", "release ", "object ", "delta "};
  std::mt19937 generator(seed);
  std::string text;
  while (text.size() < count) text += kWords[generator() % 6];
  text.resize(count);
  return text;
}

// Plain libzstd, independent of the decoders under test.
std::string decompressForTest(const std::string& frame, std::uint64_t size) {
  std::string out(size, '\0');
  const std::size_t written = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  EXPECT_FALSE(ZSTD_isError(written));
  return out;
}

// Googletest builds a new fixture for each test, so each starts with its own application folder
// and an empty tree. Repeated publishes within a test go to the same tree and build on one
// another. program_ mirrors app.exe in memory, so later builds can be derived from the current
// one.
class PublishEncodings : public ::testing::Test {
 protected:
  void SetUp() override {
    // Random bytes between two stretches of words give one file both well and badly compressible
    // parts. At 90000 bytes with chunks of at most 16384, it needs at least six chunks.
    program_ = wordyBytes(30000, 1) + randomBytes(30000, 2) + wordyBytes(30000, 3);
    writeText(app() / "app.exe", program_);
    writeText(app() / "noise.bin", randomBytes(20000, 4));
    writeText(app() / "notes.txt", wordyBytes(3000, 5));
    writeText(app() / "tiny.txt", "hi");
  }

  fs::path app() const { return dir_.path() / "app"; }
  fs::path tree() const { return dir_.path() / "out"; }

  // Fields not set here, such as deltaVersions, keep their defaults; tests that need others change
  // the returned copy before publishing.
  ReleaseRequest request(const std::string& version, const std::string& channel = "stable") const {
    ReleaseRequest request;
    request.keyFile = kKeys / "dev-release.key.pem";
    request.channel = channel;
    request.version = version;
    request.appFolder = app();
    request.executable = "app.exe";
    request.chunkSizes = {1024, 4096, 16384};
    request.encoding.zstdLevel = 3;
    request.tree = tree();
    return request;
  }

  // A new build of the program: a few bytes changed in each third.
  void rebuildProgram() {
    // A second call flips the bytes at 1000 and 40000 back. What keeps the builds distinct is the
    // insertion, which grows the file by eight bytes a call: 90000, 90008, 90016.
    for (std::size_t at : {1000u, 40000u, 70000u}) program_[at] ^= 0x21;
    program_.insert(50000, "new code");
    writeText(app() / "app.exe", program_);
  }

  // Reads the channel file as it stands now, so a result goes stale with the next publish,
  // promotion or refresh of that channel.
  std::string channelPayload(const std::string& channel) const {
    return verifyEnvelope(readText(tree() / "releases" / (channel + ".json")), "release channel");
  }

  // Each version has a manifest file of its own, so older releases can still be read after newer
  // ones are published.
  ReleaseManifest manifest(const std::string& version) const {
    const std::string text = readText(tree() / "manifests" / (version + "-win-x86_64.json"));
    return parseReleaseManifest(verifyEnvelope(text, "release manifest"), version, "win-x86_64");
  }

  // Returns a copy because callers pass temporary manifests, and a reference into one would dangle
  // once the statement ends.
  FileEntry file(const ReleaseManifest& manifest, const std::string& path) const {
    for (const auto& entry : manifest.files) {
      if (entry.path == path) return entry;
    }
    throw Error("no file " + path);
  }

  std::string object(const std::string& digest) const { return readText(tree() / "objects" / digest); }

  // An empty list means a consistent tree. Tests compare it with an empty vector, so a failure
  // prints the problems themselves.
  std::vector<std::string> verify() const {
    return verifyTree(readText(kKeys / "dev-release.pub.pem"), tree()).problems;
  }

  TempDir dir_;
  std::string program_;
};

TEST_F(PublishEncodings, CompressedObjectsAreListedOnlyWhenSmallerAndDecodeToTheirChunk) {
  publishRelease(request("1.0"));
  const ReleaseManifest release = manifest("1.0");
  std::size_t compressed = 0, plain = 0;
  for (const auto& entry : release.files) {
    for (const auto& chunk : entry.chunks) {
      // An unset zstd means that the chunk is offered in its plain form alone.
      if (!chunk.zstd) {
        ++plain;
        continue;
      }
      ++compressed;
      const std::string encoded = object(chunk.zstd->sha256);
      EXPECT_EQ(encoded.size(), chunk.zstd->size);
      EXPECT_LT(chunk.zstd->size, chunk.size);
      // Two digests are in play: the one in zstd covers the compressed bytes and names the object,
      // while the chunk's own covers the bytes after decompression.
      EXPECT_EQ(sha256Hex(encoded), chunk.zstd->sha256);
      EXPECT_EQ(sha256Hex(decompressForTest(encoded, chunk.size)), chunk.sha256);
    }
  }
  // Without these two counts the loop would also pass if no chunk, or each one, had a compressed
  // form.
  EXPECT_GT(compressed, 0u);
  EXPECT_GT(plain, 0u);
  EXPECT_FALSE(file(release, "noise.bin").chunks.front().zstd) << "random bytes do not compress";
  EXPECT_FALSE(file(release, "tiny.txt").chunks.front().zstd) << "a frame of two bytes is larger";
  EXPECT_TRUE(file(release, "notes.txt").chunks.front().zstd) << "a whole-file object has its own";
  EXPECT_EQ(verify(), std::vector<std::string>{});
}

TEST_F(PublishEncodings, NoCompressionWritesNoEncodedObjects) {
  ReleaseRequest plain = request("1.0");
  plain.encoding.compress = false;
  publishRelease(plain);
  rebuildProgram();
  ReleaseRequest second = request("1.1");
  second.encoding.compress = false;
  // Deltas have their own switch, so turning compression off is not enough for a release that has
  // an older one to build on.
  second.encoding.deltaVersions = 0;
  EXPECT_EQ(publishRelease(second).newEncodedObjects, 0u);
  for (const auto& version : {"1.0", "1.1"}) {
    for (const auto& entry : manifest(version).files) {
      EXPECT_TRUE(entry.deltas.empty());
      for (const auto& chunk : entry.chunks) EXPECT_FALSE(chunk.zstd) << entry.path;
    }
  }
}

TEST_F(PublishEncodings, AnUnrelatedOldFileGetsNoDelta) {
  publishRelease(request("1.0"));
  writeText(app() / "noise.bin", randomBytes(20000, 40));  // new noise: nothing of the old one survives
  rebuildProgram();
  publishRelease(request("1.1"));
  const ReleaseManifest release = manifest("1.1");
  EXPECT_TRUE(file(release, "noise.bin").deltas.empty());
  // The program serves as the control: its delta shows that the same publish did make deltas, so
  // the empty list for the noise is a decision about that file.
  EXPECT_FALSE(file(release, "app.exe").deltas.empty());
}

TEST_F(PublishEncodings, ChangedFileGetsDeltasSmallestFirstThatRebuildIt) {
  publishRelease(request("1.0"));
  const FileEntry old = file(manifest("1.0"), "app.exe");
  rebuildProgram();
  const ReleaseSummary summary = publishRelease(request("1.1"));
  const ReleaseManifest release = manifest("1.1");
  const FileEntry& entry = file(release, "app.exe");
  ASSERT_EQ(entry.deltas.size(), 1u);  // the smaller of the two methods from the one older file
  EXPECT_EQ(summary.deltas, entry.deltas.size());
  std::uint64_t compressedTotal = 0;
  // Adds up what a download without deltas would cost, taking the compressed form of a chunk where
  // one is listed. A delta is worth listing only below this total.
  for (const auto& chunk : entry.chunks) compressedTotal += chunk.zstd ? chunk.zstd->size : chunk.size;
  std::string oldBytes;
  // Joining the plain objects in manifest order gives the old file back; they are still in the
  // tree after the second publish.
  for (const auto& chunk : old.chunks) oldBytes += object(chunk.sha256);
  for (std::size_t i = 0; i < entry.deltas.size(); ++i) {
    const FileDelta& delta = entry.deltas[i];
    if (i > 0) {
      EXPECT_LE(entry.deltas[i - 1].object.size, delta.object.size);
    }
    EXPECT_LT(delta.object.size, compressedTotal);
    EXPECT_EQ(delta.fromSha256, old.sha256);
    EXPECT_EQ(delta.fromSize, old.size);
    const std::string encoded = object(delta.object.sha256);
    EXPECT_EQ(sha256Hex(encoded), delta.object.sha256);
    EXPECT_TRUE(deltaDecodesTo(delta.method, asBytes(encoded), asBytes(oldBytes), entry.size, entry.sha256));
  }
  for (const auto& path : {"noise.bin", "notes.txt", "tiny.txt"}) {
    EXPECT_TRUE(file(release, path).deltas.empty()) << path << " did not change";
  }
  EXPECT_EQ(verify(), std::vector<std::string>{});
}

TEST_F(PublishEncodings, DeltaVersionsChoosesHowFarBackDeltasReach) {
  // Five releases, each with a new build of the program. 1.2 reaches back one version and 1.4
  // none; the others use the default of two.
  publishRelease(request("1.0"));
  rebuildProgram();
  publishRelease(request("1.1"));
  rebuildProgram();
  ReleaseRequest one = request("1.2");
  one.encoding.deltaVersions = 1;
  publishRelease(one);
  rebuildProgram();
  publishRelease(request("1.3"));
  rebuildProgram();
  ReleaseRequest none = request("1.4");
  none.encoding.deltaVersions = 0;
  publishRelease(none);

  // Collects source digests in a set, so neither the order nor the number of deltas per source
  // matters.
  auto sources = [&](const std::string& version) {
    std::set<std::string> from;
    for (const auto& delta : file(manifest(version), "app.exe").deltas) from.insert(delta.fromSha256);
    return from;
  };
  auto digest = [&](const std::string& version) { return file(manifest(version), "app.exe").sha256; };
  EXPECT_EQ(sources("1.2"), std::set<std::string>{digest("1.1")});
  // The limit belongs to the release being published: 1.3 reaches back to 1.1 although 1.2 was
  // limited to one, and 1.0 is out of its range. The extra parentheses keep the comma in the
  // braces from splitting the macro's arguments.
  EXPECT_EQ(sources("1.3"), (std::set<std::string>{digest("1.2"), digest("1.1")}));
  EXPECT_TRUE(sources("1.4").empty());
  EXPECT_EQ(verify(), std::vector<std::string>{});
}

TEST_F(PublishEncodings, ReleasePromoteAndRefreshKeepTheHistory) {
  publishRelease(request("1.0"));
  publishRelease(request("1.1"));
  // A history lists the versions a channel carried earlier, newest first, without the current one.
  auto history = [&](const std::string& channel) { return historyOf(parseJsonObject(channelPayload(channel), "c")); };
  EXPECT_EQ(history("stable"), (std::vector<std::string>{"1.0"}));
  promoteChannel(kKeys / "dev-release.key.pem", "stable", "beta", tree());
  EXPECT_EQ(history("beta"), std::vector<std::string>{}) << "beta carried nothing before";
  publishRelease(request("1.2"));
  promoteChannel(kKeys / "dev-release.key.pem", "stable", "beta", tree());
  // Beta records what beta itself carried. Stable's history at this point is 1.1, 1.0, but 1.0 was
  // never on beta and is not taken over.
  EXPECT_EQ(history("beta"), (std::vector<std::string>{"1.1"}));
  refreshChannel(kKeys / "dev-release.key.pem", "beta", 30, tree());
  // A refresh keeps the version, so nothing was replaced and the history stays as it was.
  EXPECT_EQ(history("beta"), (std::vector<std::string>{"1.1"}));
  EXPECT_EQ(history("stable"), (std::vector<std::string>{"1.1", "1.0"}));
}

TEST(ChannelHistory, ReplacedVersionGoesInFrontCappedAndWithoutRepeats) {
  struct Case {
    const char* replaced;
    const char* newVersion;
    std::vector<std::string> expected;
  };
  // In order: a first entry, a longer history, the same version published again, repeats dropped,
  // a history of the wrong type ignored, and the cap. In the last case 11 goes in front of ten
  // entries, and 1 drops out to keep ten.
  const std::vector<Case> cases = {
      {R"({"version": "1.0"})", "1.1", {"1.0"}},
      {R"({"version": "1.1", "history": ["1.0"]})", "1.2", {"1.1", "1.0"}},
      {R"({"version": "1.1", "history": ["1.0"]})", "1.1", {"1.0"}},
      {R"({"version": "2.0", "history": ["1.0", "2.0", "1.0"]})", "3.0", {"2.0", "1.0"}},
      {R"({"version": "1.1", "history": "not a list"})", "1.2", {"1.1"}},
      {R"({"version": "11", "history": ["10", "9", "8", "7", "6", "5", "4", "3", "2", "1"]})", "12",
       {"11", "10", "9", "8", "7", "6", "5", "4", "3", "2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(historyAfter(Json::parse(c.replaced), c.newVersion), c.expected) << c.replaced << " -> " << c.newVersion;
  }
}

TEST(EncodingOptions, ParsedFromTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool compress;
    int level;
    unsigned versions;
    std::uint64_t maxSize;
  };
  // The empty command line shows the defaults: compression on, level 19, two versions and 512 MiB.
  // Values may follow a space or an equals sign, and 64M counts in binary units, 64 << 20.
  const std::vector<Case> cases = {
      {{}, true, 19, 2, 512ull << 20},
      {{"--zstd-level", "22"}, true, 22, 2, 512ull << 20},
      {{"--zstd-level=1", "--no-compression"}, false, 1, 2, 512ull << 20},
      {{"--delta-versions", "0"}, true, 19, 0, 512ull << 20},
      {{"--delta-versions", "5", "--delta-max-size", "64M"}, true, 19, 5, 64ull << 20},
  };
  // These options take a value, so the argument after them is consumed; no-compression is passed
  // separately as a plain flag.
  const std::vector<std::string> valued = {"zstd-level", "delta-versions", "delta-max-size", "memory-budget"};
  for (const auto& c : cases) {
    const EncodingOptions options = encodingArgs(CommandLine(c.args, valued, {"no-compression"}));
    EXPECT_EQ(options.compress, c.compress);
    EXPECT_EQ(options.zstdLevel, c.level);
    EXPECT_EQ(options.deltaVersions, c.versions);
    EXPECT_EQ(options.deltaMaxSize, c.maxSize);
  }
  // Just past the limits: levels run from 1 to 22, and 11 versions is one more than a channel
  // history keeps. The rest are not valid numbers or sizes.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--zstd-level", "0"}, {"--zstd-level", "23"}, {"--zstd-level", "x"}, {"--delta-versions", "11"},
           {"--delta-versions", "-1"}, {"--delta-max-size", "big"}}) {
    EXPECT_NE(failureOf([&] { encodingArgs(CommandLine(bad, valued, {"no-compression"})); }), "") << bad[0] << " " << bad[1];
  }
}

TEST(EncodingOptions, TheMemoryBudgetBoundsTheDeltaSizeLimit) {
  const std::vector<std::string> valued = {"zstd-level", "delta-versions", "delta-max-size", "memory-budget"};
  const auto parse = [&](const std::vector<std::string>& args) {
    return encodingArgs(CommandLine(args, valued, {"no-compression"}));
  };
  const std::uint64_t allowed = largestDeltaWithin(1ull << 30, kDefaultZstdLevel);
  // The checks below need a budget that really lowers the limit; if 1 GiB allowed the default
  // size, they would prove nothing.
  ASSERT_LT(allowed, kDefaultDeltaMaxSize);
  const EncodingOptions small = parse({"--memory-budget", "1G"});
  EXPECT_EQ(small.memoryBudget, 1ull << 30);
  // A default size is lowered quietly to fit the budget, whereas a size given explicitly is
  // refused when it is even one byte too large.
  EXPECT_EQ(small.deltaMaxSize, allowed);
  EXPECT_EQ(parse({"--memory-budget", "1G", "--delta-max-size", std::to_string(allowed)}).deltaMaxSize, allowed);
  EXPECT_EQ(failureOf([&] { parse({"--memory-budget", "1G", "--delta-max-size", std::to_string(allowed + 1)}); }),
            "option --delta-max-size cannot exceed " + formatSize(allowed) +
                ", what a memory budget of 1.0 GB allows at Zstandard level 19");
  // A generous budget does not raise the limit above its default.
  EXPECT_EQ(parse({"--memory-budget", "64G"}).deltaMaxSize, kDefaultDeltaMaxSize);
  EXPECT_EQ(parse({}).memoryBudget, defaultMemoryBudget());
  EXPECT_NE(failureOf([&] { parse({"--memory-budget", "0"}); }), "");
}

TEST_F(PublishEncodings, VerifyFindsATamperedCompressedObjectOrDelta) {
  publishRelease(request("1.0"));
  rebuildProgram();
  publishRelease(request("1.1"));
  const FileEntry entry = file(manifest("1.1"), "app.exe");
  ASSERT_FALSE(entry.deltas.empty());
  // Dereferencing copies the object out of a manifest that is gone when the statement ends, so its
  // address can be used in the loop below.
  const EncodedObject zstd = *file(manifest("1.1"), "notes.txt").chunks.front().zstd;
  for (const auto* tampered : {&zstd, &entry.deltas.front().object}) {
    const fs::path path = tree() / "objects" / tampered->sha256;
    const std::string original = readText(path);
    std::string damaged = original;
    // Flipping one bit keeps the size, so the damage can be found only by the digest.
    damaged[damaged.size() / 2] ^= 0x10;
    writeText(path, damaged);
    const auto problems = verify();
    ASSERT_FALSE(problems.empty());
    // Each problem must name the damaged object, so one bad file may not set off reports about
    // others.
    for (const auto& problem : problems) {
      EXPECT_NE(problem.find(tampered->sha256 + " does not match its digest"), std::string::npos) << problem;
    }
    // Restored before the next round, so the delta is damaged in an otherwise intact tree and the
    // final check can pass.
    writeText(path, original);
  }
  EXPECT_EQ(verify(), std::vector<std::string>{});
}

// An earlier release's compressed object is reused only when it still has its
// digest and decodes to its chunk; one damaged at the same size is rewritten.
TEST_F(PublishEncodings, ADamagedCompressedObjectOfTheSameSizeIsRewrittenNotReused) {
  publishRelease(request("1.0"));
  const Chunk chunk = file(manifest("1.0"), "notes.txt").chunks.front();
  ASSERT_TRUE(chunk.zstd);
  const fs::path path = tree() / "objects" / chunk.zstd->sha256;
  const std::string original = readText(path);
  std::string damaged = original;
  damaged[damaged.size() / 2] ^= 0x10;
  writeText(path, damaged);

  // notes.txt is left alone here, so 1.1 meets the same chunk again and has to decide about the
  // damaged object.
  rebuildProgram();
  publishRelease(request("1.1"));
  const Chunk listed = file(manifest("1.1"), "notes.txt").chunks.front();
  ASSERT_TRUE(listed.zstd);
  const std::string encoded = object(listed.zstd->sha256);
  EXPECT_EQ(sha256Hex(encoded), listed.zstd->sha256);
  EXPECT_EQ(sha256Hex(decompressForTest(encoded, chunk.size)), chunk.sha256);
  // The repair happens under the same name, which makes 1.0's manifest valid again as well.
  EXPECT_EQ(readText(path), original);  // the same level makes the same frame
  EXPECT_EQ(verify(), std::vector<std::string>{});
}

TEST_F(PublishEncodings, BootstrapperOfferIsCompressedAndGetsADeltaFromThePreviousOffer) {
  std::string exe = wordyBytes(50000, 6);
  // The executable lies beside the application folder, not in it, so it is published as the
  // bootstrapper offer and not among the application's files.
  writeText(dir_.path() / "Ulvenor.exe", exe);
  ReleaseRequest first = request("1.0");
  first.bootstrapperExe = dir_.path() / "Ulvenor.exe";
  first.bootstrapperVersion = "2.0";
  publishRelease(first);
  // Reads the channel file anew on each call and returns a copy, so the first offer stays usable
  // after the second publish.
  const auto offer = [&] {
    return parseChannelRelease(channelPayload("stable"), "stable").bootstrapper.at("win-x86_64");
  };
  const FileEntry old = offer();
  EXPECT_TRUE(old.chunks.front().zstd);
  EXPECT_TRUE(old.deltas.empty());
  // Five bytes replace five, so the size stays at 50000 and only the content differs.
  exe.replace(20000, 5, "fixed");
  writeText(dir_.path() / "Ulvenor.exe", exe);
  ReleaseRequest second = request("1.1");
  second.bootstrapperExe = dir_.path() / "Ulvenor.exe";
  second.bootstrapperVersion = "2.1";
  publishRelease(second);
  const FileEntry now = offer();
  ASSERT_FALSE(now.deltas.empty());
  EXPECT_EQ(now.deltas.front().fromSha256, old.sha256);
  EXPECT_LT(now.deltas.front().object.size, now.chunks.front().zstd->size);
  EXPECT_EQ(verify(), std::vector<std::string>{});
}

TEST_F(PublishEncodings, GarbageCollectionKeepsEncodedObjects) {
  publishRelease(request("1.0"));
  // The compressed form of 1.0's manifest served only the channel file that 1.1 replaces.
  const std::string replacedForm =
      parseChannelRelease(channelPayload("stable"), "stable").platforms.at("win-x86_64").zstd->sha256;
  // The digest had to be read before this point, because publishing 1.1 replaces the channel file
  // that lists it.
  rebuildProgram();
  publishRelease(request("1.1"));
  // The exact list also shows what stays: the chunks, compressed forms and deltas that the
  // manifests of 1.0 and 1.1 still refer to.
  EXPECT_EQ(collectGarbage(tree(), false).removed, std::vector<std::string>{replacedForm});
  EXPECT_EQ(verify(), std::vector<std::string>{});
}

}  // namespace
}  // namespace ulvenor::boot::publish
