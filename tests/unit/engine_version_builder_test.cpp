/*
 * Checks how a release manifest becomes directories on disk: working out what an install lacks,
 * taking bytes it already holds, and assembling files in a staging directory that then replaces
 * the target. A test usually installs a release with installByHand or fills the cache with
 * fillCache, parses the manifest and gets a BuildPlan from plan(). Steps such as reuse(),
 * planCopies() and chooseFetches() then edit that same plan before build() consumes it, so they
 * must come in between. Cache objects are found by the SHA-256 of their content, which lets a test
 * play the download by writing them itself.
 */
#include "engine/version_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/files.h"
#include "release/digest.h"
#include "tests/unit/engine_test_release.h"
#include "tests/unit/release_test_support.h"
#include "tests/unit/test_support.h"
#include "transfer/file_writes.h"
#include "transfer/object_cache.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;
using testing::failureOf;
using testing::TestComponent;
using testing::TestFile;
using testing::TestRelease;

constexpr std::uint64_t kMiB = 1048576;

std::string repeated(char letter, std::size_t count) { return std::string(count, letter); }

// The byte counts expected below come from here: the version directory holds 64 + 5 = 69 bytes,
// plugins 12 and runtime 30, 111 in total. An empty size list makes the file one chunk, so its
// object has the same hash as the file; app.exe is the one file cut in two.
TestRelease sampleRelease() {
  return TestRelease{"1.0",
                     {{"bin/app.exe", repeated('a', 40) + repeated('b', 24), {40, 24}}, {"readme.txt", "hello", {}}},
                     {{"plugins", "2.0", {{"p.dll", "plugin bytes", {}}}},
                      {"runtime", "6.5", {{"core.dll", repeated('c', 30), {}}}}}};
}

std::vector<std::string> componentNames(const BuildPlan& plan) {
  std::vector<std::string> names;
  for (const Component& component : plan.components) names.push_back(component.name);
  return names;
}

// Keeps the order of the chunks, so comparing the result with a list also pins the order in which
// they were planned or refetched.
std::vector<std::string> hashes(const std::vector<Chunk>& chunks) {
  std::vector<std::string> result;
  for (const Chunk& chunk : chunks) result.push_back(chunk.sha256);
  return result;
}

// Gives each test its own root under a temporary directory. Members are initialised in declaration
// order, and layout_ is made from dir_ and objects_ from layout_, so they cannot be reordered.
class VersionBuilderTest : public ::testing::Test {
 protected:
  // Reads the state from disk on each call, so it has to be called after the test has changed the
  // install. An install with no recorded state counts as an empty one.
  InstallState state() const { return readState(layout_).value_or(InstallState()); }

  testing::TempDir dir_;
  Layout layout_{dir_.path() / "root"};
  fs::path objects_ = layout_.objectsDir();
  CancelToken cancel_;
};

// Each case starts from a complete install and breaks one thing. A component is rebuilt when
// either its record or its directory is gone, and the same holds for the version directory, so
// neither the state nor the disk is enough alone.
TEST_F(VersionBuilderTest, PlansWhatIsMissingFromTheInstall) {
  const TestRelease release = sampleRelease();
  struct Case {
    const char* name;
    std::function<void(const Layout&)> damage;
    std::vector<std::string> components;
    bool buildVersionDir;
    // Size of the files to be written: 30 for core.dll, 12 for p.dll, and 64 + 5 = 69 for the
    // version directory. Components that stay in place add nothing.
    std::uint64_t installBytes;
  };
  const Case cases[] = {
      {"intact install", [](const Layout&) {}, {}, false, 0},
      {"component without recorded hash",
       [](const Layout& layout) {
         mutateState(layout, [](InstallState& s) { s.forgetInstalledComponent("runtime", "6.5"); });
       },
       {"runtime"}, false, 30},
      {"component directory gone",
       [](const Layout& layout) { fs::remove_all(layout.componentDir("plugins", "2.0")); }, {"plugins"}, false, 12},
      {"version directory without a versions entry",
       [](const Layout& layout) { mutateState(layout, [](InstallState& s) { s.forgetVersion("1.0"); }); },
       {}, true, 69},
      {"version directory gone", [](const Layout& layout) { fs::remove_all(layout.versionDir("1.0")); }, {}, true,
       69},
  };
  const ReleaseManifest manifest = release.parsed();
  for (const Case& c : cases) {
    // Wipes the previous case's damage along with its state and cache, so that one case cannot
    // affect the next.
    fs::remove_all(layout_.root);
    testing::installByHand(layout_, release);
    c.damage(layout_);
    const InstallState installed = state();
    const BuildPlan plan = VersionBuilder(layout_, installed, testing::kTestPlatform).plan(manifest, objects_);
    EXPECT_EQ(componentNames(plan), c.components) << c.name;
    EXPECT_EQ(plan.buildVersionDir, c.buildVersionDir) << c.name;
    EXPECT_EQ(plan.installBytes, c.installBytes) << c.name;
    // Adds up the missing chunks independently, so downloadBytes is checked against the list it
    // summarises as well as against the expected number.
    std::uint64_t missingBytes = 0;
    for (const Chunk& chunk : plan.missing) missingBytes += chunk.size;
    EXPECT_EQ(plan.downloadBytes, missingBytes) << c.name;
    EXPECT_EQ(plan.downloadBytes, c.installBytes) << c.name;  // every chunk here is distinct and uncached
  }
}

TEST_F(VersionBuilderTest, ComponentChangedWithoutVersionBumpIsRefused) {
  const TestRelease release = sampleRelease();
  testing::installByHand(layout_, release);
  // The name and version stay the same while the recorded hash differs from the manifest's.
  // Planning has to throw here: a component directory is addressed by name and version, so two
  // contents would compete for one path.
  mutateState(layout_, [](InstallState& s) { s.setInstalledComponent("runtime", "6.5", repeated('0', 64)); });
  const InstallState installed = state();
  const ReleaseManifest manifest = release.parsed();
  EXPECT_EQ(failureOf([&] { VersionBuilder(layout_, installed, testing::kTestPlatform).plan(manifest, objects_); }),
            "component runtime 6.5 changed without a version bump; the release is inconsistent");
}

TEST_F(VersionBuilderTest, SharedChunkIsPlannedOnceAndCachedChunksNotAtAll) {
  const std::string shared = repeated('s', 10);
  const std::string cached = repeated('k', 7);
  // The shared chunk is needed by three files in three directories, and app.exe also needs the
  // cached one. Planning has to remove duplicates across the version directory and the components,
  // not just within one of them.
  const TestRelease release{"1.0",
                            {{"app.exe", shared + cached, {10, 7}}},
                            {{"one", "1", {{"x.dll", shared + "1", {10, 1}}}}, {"two", "1", {{"y.dll", shared, {}}}}}};
  const auto cachedPath = objectPath(objects_, sha256Hex(cached));
  fs::create_directories(cachedPath.parent_path());
  testing::writeText(cachedPath, cached);

  const InstallState empty;
  const ReleaseManifest manifest = release.parsed();
  const BuildPlan plan = VersionBuilder(layout_, empty, testing::kTestPlatform).plan(manifest, objects_);
  EXPECT_EQ(componentNames(plan), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(plan.buildVersionDir);
  EXPECT_EQ(hashes(plan.missing), (std::vector<std::string>{sha256Hex(shared), sha256Hex("1")}));
  // Download and install sizes part ways here. Downloading takes the shared chunk once plus "1",
  // so 10 + 1 = 11.
  EXPECT_EQ(plan.downloadBytes, 11u);
  // Installing counts the full size of what gets written, shared or cached or not: 11 for
  // component one, 10 for two and 17 for app.exe, together 38.
  EXPECT_EQ(plan.installBytes, 11u + 10u + 17u);
}

TEST_F(VersionBuilderTest, ReuseSeedsMovedBytesAndDownloadsModifiedOnes) {
  const std::string kept = repeated('k', 50);
  const std::string edited = repeated('e', 20);
  const TestRelease old{"1.0", {{"bin/app.exe", kept + edited, {50, 20}}}, {{"rt", "1", {{"rt.dll", "runtime", {}}}}}};
  // Installs the old release intact first, then spoils the second chunk of app.exe at an unchanged
  // length. File size cannot give the damage away; the bytes have to be hashed.
  testing::installByHand(layout_, old);
  // The installed copy of the second chunk no longer holds the release's bytes.
  testing::writeText(layout_.versionDir("1.0") / "bin" / "app.exe", kept + repeated('E', 20));

  // The new release renames the file, keeps the runtime's bytes in a new
  // component and adds content nobody has.
  const TestRelease next{"2.0",
                         {{"lib/renamed.exe", kept + edited, {50, 20}}, {"new.txt", "fresh", {}}},
                         {{"rt", "2", {{"moved/rt.dll", "runtime", {}}}}}};
  const InstallState installed = state();
  const ReleaseManifest manifest = next.parsed();
  const VersionBuilder builder(layout_, installed, testing::kTestPlatform);
  BuildPlan plan = builder.plan(manifest, objects_);
  // The plan looks at the cache, which is empty, and not yet at the bytes of version 1.0, so
  // everything counts as a download: kept 50, edited 20, "fresh" 5 and "runtime" 7.
  ASSERT_EQ(plan.downloadBytes, 50u + 20u + 5u + 7u);

  // Searches the installed files for chunks by content, whatever path or component version they
  // now belong to. It puts the 50 and 7 byte chunks into the cache and takes them off the plan,
  // leaving 82 - 57 = 25 bytes.
  builder.reuse(plan, objects_, cancel_);
  EXPECT_EQ(hashes(plan.missing), (std::vector<std::string>{sha256Hex(edited), sha256Hex("fresh")}));
  EXPECT_EQ(plan.downloadBytes, 25u);
  EXPECT_TRUE(objectExists(objects_, sha256Hex(kept)));
  EXPECT_TRUE(objectExists(objects_, sha256Hex("runtime")));
  // The installed bytes at that place no longer match the hash, so they must not enter the cache
  // under it.
  EXPECT_FALSE(objectExists(objects_, sha256Hex(edited)));
}

// Files of one chunk that an installed version holds are copied into the
// build, not staged in the cache; a chunk that is also a piece of a larger
// file, or that only a vanished folder held, stays to be fetched; a source
// edited after planning costs one refetch of its object.
TEST_F(VersionBuilderTest, UnchangedWholeFilesAreCopiedFromTheInstalledVersion) {
  const std::string piece = repeated('p', 30);
  const TestRelease old{"1.0",
                        {{"same.txt", "unchanged", {}}, {"edited.txt", "edited later", {}}, {"piece.bin", piece, {}}},
                        {{"gone", "1", {{"g.dll", "in a gone folder", {}}}}}};
  testing::installByHand(layout_, old);
  // The state still lists this component, but its folder is gone. Its bytes must therefore stay on
  // the download list even though the records suggest they are installed.
  removeTree(layout_.componentDir("gone", "1"));
  const TestRelease next{"2.0",
                         {{"moved/same.txt", "unchanged", {}},
                          {"edited.txt", "edited later", {}},
                          {"piece.bin", piece, {}},
                          {"big.bin", piece + "tail", {30, 4}},
                          {"g.dll", "in a gone folder", {}}},
                         {}};
  const InstallState installed = state();
  const ReleaseManifest manifest = next.parsed();
  const VersionBuilder builder(layout_, installed, testing::kTestPlatform);
  BuildPlan plan = builder.plan(manifest, objects_);
  // Moves chunks from plan.missing to plan.copies and lowers the byte totals to match. The piece
  // is not moved although piece.bin is installed unchanged, because big.bin needs the same chunk
  // from the cache.
  builder.planCopies(plan);

  EXPECT_EQ(plan.copies.size(), 2u);
  EXPECT_TRUE(plan.copies.contains(sha256Hex("unchanged")));
  EXPECT_TRUE(plan.copies.contains(sha256Hex("edited later")));
  EXPECT_EQ(hashes(plan.missing),
            (std::vector<std::string>{sha256Hex(piece), sha256Hex("tail"), sha256Hex("in a gone folder")}));
  // What stays is the piece with 30 bytes, "tail" with 4 and "in a gone folder" with 16.
  EXPECT_EQ(plan.missingBytes, 30u + 4u + 16u);
  EXPECT_EQ(plan.downloadBytes, 30u + 4u + 16u);

  // Spoils the copy source between planning and building, again at the same length. The build has
  // to verify what it copied instead of relying on the plan.
  testing::writeText(layout_.versionDir("1.0") / "edited.txt", "EDITED LATER");
  // Plays the download by putting the three objects still missing into the cache, where build()
  // looks for them.
  for (const std::string& bytes : {piece, std::string("tail"), std::string("in a gone folder")}) {
    testing::writeText(objectPath(objects_, sha256Hex(bytes)), bytes);
  }
  std::vector<std::vector<std::string>> refetched;
  // build() calls this for objects it found unusable. The callback must have put them into the
  // cache by the time it returns, since the build goes on from there.
  const ObjectRefetch refetch = [&](const std::vector<Chunk>& chunks) {
    refetched.push_back(hashes(chunks));
    testing::writeText(objectPath(objects_, sha256Hex("edited later")), "edited later");
  };
  builder.build(manifest, plan, objects_, cancel_, BuildCallbacks{{}, refetch});

  // One call with one hash: the failed copy costs a single refetch, and the intact same.txt costs
  // none.
  EXPECT_EQ(refetched, std::vector<std::vector<std::string>>{{sha256Hex("edited later")}});
  const fs::path built = layout_.versionDir("2.0");
  EXPECT_EQ(testing::readText(built / "moved" / "same.txt"), "unchanged");
  EXPECT_EQ(testing::readText(built / "edited.txt"), "edited later");
  EXPECT_EQ(testing::readText(built / "big.bin"), piece + "tail");
  EXPECT_EQ(testing::readText(built / "g.dll"), "in a gone folder");
  EXPECT_FALSE(objectExists(objects_, sha256Hex("unchanged")));  // never went through the cache
  // Each version's files stay its own.
  testing::writeText(built / "moved" / "same.txt", "written by the app");
  // This would fail if the build had hard-linked the file instead of copying it, since writing to
  // the new version would then change the old one too.
  EXPECT_EQ(testing::readText(layout_.versionDir("1.0") / "same.txt"), "unchanged");
}

TEST_F(VersionBuilderTest, ReuseSkipsVersionsWithoutUsableStoredManifest) {
  const TestRelease old{"1.0", {{"a.bin", "installed bytes", {}}}, {}};
  testing::installByHand(layout_, old);
  // The stored manifest tells which chunks lie where in an installed version. Without it the right
  // bytes are still in a.bin, but reuse() passes over that version without throwing, and all 15
  // bytes remain to be downloaded.
  fs::remove(layout_.storedManifestPath("1.0", testing::kTestPlatform));
  const TestRelease next{"2.0", {{"b.bin", "installed bytes", {}}}, {}};
  const InstallState installed = state();
  const ReleaseManifest manifest = next.parsed();
  const VersionBuilder builder(layout_, installed, testing::kTestPlatform);
  BuildPlan plan = builder.plan(manifest, objects_);
  builder.reuse(plan, objects_, cancel_);
  EXPECT_EQ(plan.missing.size(), 1u);
  EXPECT_EQ(plan.downloadBytes, 15u);
}

TEST_F(VersionBuilderTest, ReuseStopsWhenCancelled) {
  const TestRelease old{"1.0", {{"a.bin", "installed bytes", {}}}, {}};
  testing::installByHand(layout_, old);
  const TestRelease next{"2.0", {{"b.bin", "installed bytes", {}}}, {}};
  const InstallState installed = state();
  const ReleaseManifest manifest = next.parsed();
  const VersionBuilder builder(layout_, installed, testing::kTestPlatform);
  BuildPlan plan = builder.plan(manifest, objects_);
  // Cancelled after planning, since plan() takes no token. reuse() has to notice it before it
  // copies a chunk, so the object is absent from the cache afterwards.
  cancel_.cancel();
  EXPECT_TRUE(testing::throwsExactly<Cancelled>([&] { builder.reuse(plan, objects_, cancel_); }));
  EXPECT_FALSE(objectExists(objects_, sha256Hex("installed bytes")));
}

TEST_F(VersionBuilderTest, BuildWritesThePlannedComponentsAndVersion) {
  const TestRelease release = sampleRelease();
  // With each object cached there is nothing to download, yet the empty state still makes the plan
  // build both components and the version directory.
  testing::fillCache(objects_, release);
  const InstallState empty;
  const ReleaseManifest manifest = release.parsed();
  const VersionBuilder builder(layout_, empty, testing::kTestPlatform);
  const BuildPlan plan = builder.plan(manifest, objects_);
  EXPECT_TRUE(plan.missing.empty());
  builder.build(manifest, plan, objects_, cancel_);
  EXPECT_EQ(testing::readText(layout_.versionDir("1.0") / "bin" / "app.exe"), repeated('a', 40) + repeated('b', 24));
  EXPECT_EQ(testing::readText(layout_.componentDir("plugins", "2.0") / "p.dll"), "plugin bytes");
  EXPECT_EQ(testing::readText(layout_.componentDir("runtime", "6.5") / "core.dll"), repeated('c', 30));
  EXPECT_FALSE(readState(layout_).has_value());  // recording the build is the caller's job

  // Files of one object that nothing else needs took their object's place;
  // the chunks of the two-chunk file were copied.
  for (const char* whole : {"hello", "plugin bytes"}) EXPECT_FALSE(objectExists(objects_, sha256Hex(whole))) << whole;
  EXPECT_TRUE(objectExists(objects_, sha256Hex(repeated('a', 40))));
}

// What the download fetches and no other file needs goes straight into
// staging trees made for it before the download: files of one chunk whole,
// files of several piece by piece. The build keeps the trees and places the
// other files around them.
TEST_F(VersionBuilderTest, DeliveredFilesStayInTheStagingTreeMadeForThem) {
  // x and y are needed by big.bin alone, so both can be delivered in place. q is the second chunk
  // of part.bin and also the whole of q.txt, so it has to go through the cache.
  const std::string x = repeated('x', 20), y = repeated('y', 10), q = repeated('q', 12);
  const TestRelease release{"1.0",
                            {{"bin/app.exe", "program", {}},
                             {"shared/a.txt", "twice", {}},
                             {"shared/b.txt", "twice", {}},
                             {"big.bin", x + y, {20, 10}},
                             {"part.bin", "head" + q, {4, 12}},
                             {"q.txt", q, {}},
                             {"cached.txt", "in the cache", {}}},
                            {{"runtime", "6.5", {{"core.dll", "core", {}}}}}};
  const ReleaseManifest manifest = release.parsed();
  testing::writeText(objectPath(objects_, sha256Hex("in the cache")), "in the cache");
  const fs::path versionStaging = stagingPathFor(layout_.versionDir("1.0"));
  // A leftover from an earlier run inside the staging directory. prepareStaging() must clear it,
  // or it would end up in the finished version.
  testing::writeText(versionStaging / "left" / "by a killed build", "old");
  const InstallState empty;
  const VersionBuilder builder(layout_, empty, testing::kTestPlatform);
  BuildPlan plan = builder.plan(manifest, objects_);
  // Both steps belong between planning and downloading: the plan must say where each delivered
  // object goes, and the directories must exist before the download writes into them.
  builder.chooseFetches(plan);
  builder.prepareStaging(plan);

  // Not a shared object, a file with a chunk another file has, or one the cache holds.
  const fs::path coreDll = stagingPathFor(layout_.componentDir("runtime", "6.5")) / "core.dll";
  // Maps an object's hash to the file it is written to. No offset means the object is the whole
  // file; a number is where the piece starts, so y goes to 20, right after the 20 bytes of x.
  const Downloader::Deliveries expected{{sha256Hex("program"), {versionStaging / "bin" / "app.exe", std::nullopt}},
                                        {sha256Hex(x), {versionStaging / "big.bin", 0}},
                                        {sha256Hex(y), {versionStaging / "big.bin", 20}},
                                        {sha256Hex("core"), {coreDll, std::nullopt}}};
  EXPECT_EQ(plan.deliveries, expected);
  // Directories are also made for files that are not delivered, here the two that share one
  // object.
  EXPECT_TRUE(fs::is_directory(versionStaging / "shared"));
  EXPECT_FALSE(fs::exists(versionStaging / "left"));
  EXPECT_EQ(filesToBuildEarly(plan).size(), 1u);  // part.bin; big.bin is written piece by piece

  // What the download does: the delivered objects into the trees, the rest into the cache.
  testing::writeText(versionStaging / "bin" / "app.exe", "program");
  testing::writeText(coreDll, "core");
  // The span points into the caller's string and does not own it, so pass named strings that
  // outlive the write, as x and y do.
  const auto bytes = [](const std::string& text) {
    return std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  };
  // The second piece is written first on purpose. Pieces are placed by offset, so the order in
  // which they arrive must not matter.
  writeAt(versionStaging / "big.bin", 20, bytes(y));
  writeAt(versionStaging / "big.bin", 0, bytes(x));
  // Tells the build which objects are already in the staging trees. They are not in the cache, so
  // the build has to keep the files there instead of assembling them from objects.
  plan.delivered = {sha256Hex("program"), sha256Hex("core"), sha256Hex(x), sha256Hex(y)};
  // The rest of the download goes into the cache: "twice" because two files need it, "head" and q
  // because they make up part.bin.
  for (const std::string& object : {std::string("twice"), std::string("head"), q}) {
    testing::writeText(objectPath(objects_, sha256Hex(object)), object);
  }
  builder.build(manifest, plan, objects_, cancel_);

  const fs::path built = layout_.versionDir("1.0");
  const std::pair<fs::path, std::string> files[] = {
      {built / "bin" / "app.exe", "program"}, {built / "shared" / "a.txt", "twice"},
      {built / "shared" / "b.txt", "twice"},  {built / "big.bin", x + y},
      {built / "part.bin", "head" + q},       {built / "q.txt", q},
      {built / "cached.txt", "in the cache"}, {layout_.componentDir("runtime", "6.5") / "core.dll", "core"}};
  for (const auto& [path, content] : files) EXPECT_EQ(testing::readText(path), content) << path;
  // The staging directory has become the version directory, so nothing of it is left beside the
  // result.
  EXPECT_FALSE(fs::exists(versionStaging));
}

// An object may be moved into its file instead of copied only when no other file needs it. The
// function takes the lists of all directories together because a second user may sit in another
// one.
TEST(SoleWholeFileObjects, OnlyOneFileOfOneObjectNeedingItQualifies) {
  const auto file = testing::fileOfParts;
  const std::vector<FileEntry> version = {file("alone.dll", {"alone"}),  file("twin1.dll", {"twin"}),
                                          file("split.dat", {"ab", "cd"}), file("empty.txt", {}),
                                          file("piece.dat", {"ab"}),       file("inner.dat", {"inner"})};
  // Adds a second user for "twin" and, as a chunk of outer.dat, for "inner". Both drop out of the
  // result, while outer.dat contributes the digest of its joined bytes, "innerx".
  const std::vector<FileEntry> component = {file("twin2.dll", {"twin"}), file("outer.dat", {"inner", "x"})};
  // Equal content in two files, an object that is also another file's chunk
  // and no chunk at all keep the copy. A file of several chunks names its own
  // digest: the whole-file object a delta makes, which only it needs.
  EXPECT_EQ(soleWholeFileObjects({&version, &component}),
            (SoleWholeFileObjects{sha256Hex("alone"), sha256Hex("abcd"), sha256Hex("innerx")}));
  // Without the component, "twin" and "inner" have one user each and qualify again. "ab" still
  // does not, because split.dat has it as a chunk.
  EXPECT_EQ(soleWholeFileObjects({&version}),
            (SoleWholeFileObjects{sha256Hex("alone"), sha256Hex("twin"), sha256Hex("inner"), sha256Hex("abcd")}));
  // Two files with equal content share the whole-file digest as well, so that object must not be
  // moved away for either of them.
  const std::vector<FileEntry> twins = {file("one.dat", {"ab", "cd"}), file("two.dat", {"ab", "cd"})};
  EXPECT_EQ(soleWholeFileObjects({&twins}), SoleWholeFileObjects{});
}

TEST(DiskSpaceRule, PassesAtTheLimitAndNamesBothSizesOtherwise) {
  struct Case {
    std::uint64_t needed;
    std::uint64_t available;
    std::string failure;
  };
  // The rule adds 64 MiB to the size needed, so 36 of 100 MiB just passes and one byte more fails.
  // Sizes are rounded down to whole MiB: 50000000 + 67108864 = 117108864 bytes prints as 111. In
  // the last case the sum exceeds 64 bits and must not wrap around, or the check would pass.
  const Case cases[] = {
      {36 * kMiB, 100 * kMiB, "(no failure)"},
      {36 * kMiB + 1, 100 * kMiB, "not enough disk space: 100 MB needed, 100 MB free"},
      {0, 64 * kMiB - 1, "not enough disk space: 64 MB needed, 63 MB free"},
      {50000000, 10485760, "not enough disk space: 111 MB needed, 10 MB free"},
      {~0ull - kMiB, ~0ull, "not enough disk space: 17592186044478 MB needed, 17592186044415 MB free"},
  };
  for (const Case& c : cases) {
    // failureOf gives "(no failure)" when nothing is thrown, so one comparison covers both passing
    // and failing cases.
    EXPECT_EQ(failureOf([&] { checkDiskSpace(c.needed, c.available); }), c.failure) << c.needed;
  }
}

TEST(DiskSpace, RootThatDoesNotExistYetIsCheckedOnItsNearestAncestor) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "not" / "yet" / "there";
  // Only an answered question can refuse; an unanswered one returns quietly.
  EXPECT_EQ(failureOf([&] { ensureDiskSpace(root, 1ull << 62); }).rfind("not enough disk space: ", 0), 0u);
  // The check has to walk up to an existing directory without creating the missing ones on the
  // way.
  EXPECT_FALSE(fs::exists(dir.path() / "not"));
}

// Whole-file objects are moved into the directories being built, not copied;
// a build that does not complete must not cost them.
TEST_F(VersionBuilderTest, ABuildThatDoesNotCompleteKeepsEveryObjectItHad) {
  TestRelease release = sampleRelease();
  testing::fillCache(objects_, release);
  // Added after the cache was filled, so this is the one object missing. As the last file of the
  // version directory it lets the build get far before it fails.
  release.files.push_back({"never.bin", "never arrives", {}});
  const ReleaseManifest manifest = release.parsed();
  const InstallState empty;
  const VersionBuilder builder(layout_, empty, testing::kTestPlatform);
  const BuildPlan plan = builder.plan(manifest, objects_);
  ASSERT_EQ(hashes(plan.missing), std::vector<std::string>{sha256Hex("never arrives")});

  // Both components are built, then the version directory fails at its last file.
  EXPECT_EQ(failureOf([&] { builder.build(manifest, plan, objects_, cancel_); }),
            "assembled never.bin does not match its manifest hash");
  EXPECT_TRUE(objectExists(objects_, sha256Hex("hello")));  // back from the staging directory

  // The next run finds the objects of the finished, unrecorded components too.
  BuildPlan next = builder.plan(manifest, objects_);
  // The components are complete on disk but the state does not know them. reuse() gets their
  // objects from those directories, leaving just the 13 bytes of "never arrives".
  builder.reuse(next, objects_, cancel_);
  EXPECT_EQ(hashes(next.missing), std::vector<std::string>{sha256Hex("never arrives")});
  EXPECT_EQ(next.downloadBytes, 13u);
}

TEST_F(VersionBuilderTest, ReuseTakesObjectsBackFromWhatAKilledBuildLeft) {
  const ReleaseManifest manifest = sampleRelease().parsed();
  const InstallState empty;
  const VersionBuilder builder(layout_, empty, testing::kTestPlatform);
  // Places where a killed build can leave bytes: moved whole, inside a finished component, or
  // assembled from several chunks. No state or stored manifest points to them, so reuse() has to
  // look at the paths the new manifest itself leads to.
  struct Case {
    const char* name;
    fs::path file;
    std::string content;
  } cases[] = {
      {"moved into the staging directory", layout_.versionsDir() / ".1.0.staging" / "readme.txt", "hello"},
      {"in a finished directory never recorded", layout_.componentDir("plugins", "2.0") / "p.dll", "plugin bytes"},
      {"assembled in the staging directory", layout_.versionsDir() / ".1.0.staging" / "bin" / "app.exe",
       repeated('a', 40) + repeated('b', 24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the cache too, so each plan starts with 111 bytes to download. The three cases then
    // bring it down to 106, 99 and 47.
    removeTree(layout_.root);
    testing::writeText(c.file, c.content);
    BuildPlan plan = builder.plan(manifest, objects_);
    const std::uint64_t before = plan.downloadBytes;
    builder.reuse(plan, objects_, cancel_);
    EXPECT_EQ(plan.downloadBytes, before - c.content.size());
  }
}

// A file of several chunks may also have an object under its own digest. The build tries that one
// first and falls back to the chunks when its bytes turn out wrong, fetching them if the cache
// lacks them.
TEST_F(VersionBuilderTest, AFileOfSeveralChunksIsBuiltFromItsWholeFileObjectWhenADeltaMadeOne) {
  const TestRelease release = sampleRelease();
  const ReleaseManifest manifest = release.parsed();
  const InstallState empty;
  const VersionBuilder builder(layout_, empty, testing::kTestPlatform);
  const std::string app = repeated('a', 40) + repeated('b', 24);
  struct Case {
    const char* name;
    std::string wholeObject;  // what the cache holds under the file's digest
    bool chunksCached;
    std::vector<std::vector<std::string>> refetched;
  } cases[] = {
      {"the whole-file object alone builds the file and moves into it", app, false, {}},
      {"a damaged whole-file object goes and the chunks are fetched",
       repeated('x', app.size()),
       false,
       {{sha256Hex(repeated('a', 40)), sha256Hex(repeated('b', 24))}}},
      {"a damaged whole-file object goes and the cached chunks build it", repeated('x', app.size()), true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(layout_.root);
    testing::fillCache(objects_, release);
    if (!c.chunksCached) {
      for (const std::string& part : {repeated('a', 40), repeated('b', 24)}) {
        fs::remove(objectPath(objects_, sha256Hex(part)));
      }
    }
    testing::writeText(objectPath(objects_, sha256Hex(app)), c.wholeObject);
    std::vector<std::vector<std::string>> refetched;
    const ObjectRefetch refetch = [&](const std::vector<Chunk>& chunks) {
      refetched.push_back(hashes(chunks));
      for (const Chunk& chunk : chunks) {
        // The size is enough to tell the two chunks apart, as one has 40 bytes and the other 24.
        testing::writeText(objectPath(objects_, chunk.sha256), chunk.size == 40 ? repeated('a', 40) : repeated('b', 24));
      }
    };
    BuildPlan plan = builder.plan(manifest, objects_);
    // plan() looks for chunks, not for whole-file objects, so it lists both chunks as missing when
    // they are not cached. Clearing the list tells the build that the download is over.
    plan.missing.clear();  // what a delta brought instead
    builder.build(manifest, plan, objects_, cancel_, BuildCallbacks{{}, refetch});
    EXPECT_EQ(testing::readText(layout_.versionDir("1.0") / "bin" / "app.exe"), app);
    // Gone in each case for a different reason: the good object was moved into the file, and the
    // damaged ones were dropped so that a later run does not meet them again.
    EXPECT_FALSE(objectExists(objects_, sha256Hex(app)));
    EXPECT_EQ(refetched, c.refetched);
  }
}

TEST_F(VersionBuilderTest, ADamagedObjectIsFetchedAgainOnce) {
  const TestRelease release = sampleRelease();
  const ReleaseManifest manifest = release.parsed();
  const InstallState empty;
  const VersionBuilder builder(layout_, empty, testing::kTestPlatform);
  struct Case {
    const char* name;
    std::string damaged;     // the bytes whose object is spoilt in the cache
    bool refetchRepairs;     // the refetch brings the right bytes
    std::string failure;     // empty: the build succeeds
  } cases[] = {
      {"whole-file object", "hello", true, ""},
      {"chunk of a larger file", repeated('a', 40), true, ""},
      {"damaged again after the refetch", "plugin bytes", false,
       "assembled p.dll does not match its manifest hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(layout_.root);
    testing::fillCache(objects_, release);
    const std::string spoilt = sha256Hex(c.damaged);
    // Keeps the length and changes the bytes, which planning does not notice; the damage comes to
    // light when the build hashes the assembled file.
    testing::writeText(objectPath(objects_, spoilt), repeated('x', c.damaged.size()));
    std::vector<std::vector<std::string>> refetched;
    const ObjectRefetch refetch = [&](const std::vector<Chunk>& chunks) {
      refetched.push_back(hashes(chunks));
      for (const Chunk& chunk : chunks) {
        EXPECT_FALSE(fs::exists(objectPath(objects_, chunk.sha256)));  // the damaged copy went first
        testing::writeText(objectPath(objects_, chunk.sha256), c.refetchRepairs ? c.damaged : "still wrong");
      }
    };
    const BuildPlan plan = builder.plan(manifest, objects_);
    ASSERT_TRUE(plan.missing.empty());  // the planner trusts the cache
    EXPECT_EQ(failureOf([&] { builder.build(manifest, plan, objects_, cancel_, BuildCallbacks{{}, refetch}); }),
              c.failure.empty() ? "(no failure)" : c.failure);
    // The one refetch names just the damaged object, not the other chunk of its file. When the new
    // copy is wrong as well, the build fails instead of asking again, so a bad source cannot keep
    // it looping.
    EXPECT_EQ(refetched, std::vector<std::vector<std::string>>{{spoilt}});
  }
}

// Tests buildDirectory() alone, without a plan. The target already exists with a stale file in it,
// which shows whether a build replaced the directory or left it untouched.
class BuildDirectoryTest : public VersionBuilderTest {
 protected:
  BuildDirectoryTest() {
    testing::fillCache(objects_, release_);
    testing::writeFiles(target_, {{"stale.txt", "old", {}}});
  }

  // Reads manifest_ at the time of the call, so a test can alter the file list first. No refetch
  // callback is passed, so a missing object ends the build.
  void build(const CancelToken& cancel) {
    buildDirectory(layout_.root, manifest_.files, target_, objects_, cancel);
  }

  // Covers a file of two chunks, "app " and "bytes", and an empty file, which has no object and
  // still has to be created.
  TestRelease release_{"1.0", {{"bin/app.exe", "app bytes", {4, 5}}, {"data/empty.txt", "", {}}}, {}};
  ReleaseManifest manifest_ = release_.parsed();
  fs::path target_ = layout_.versionDir("1.0");
  fs::path staging_ = layout_.versionsDir() / ".1.0.staging";
};

TEST_F(BuildDirectoryTest, BuildsBesideTheTargetAndSwapsItIn) {
  build(cancel_);
  EXPECT_EQ(testing::readText(target_ / "bin" / "app.exe"), "app bytes");
  EXPECT_TRUE(fs::is_regular_file(target_ / "data" / "empty.txt"));
  // The old directory is replaced as a whole; merging the new files into it would have kept this
  // one.
  EXPECT_FALSE(fs::exists(target_ / "stale.txt"));
  EXPECT_FALSE(fs::exists(staging_));
}

TEST_F(BuildDirectoryTest, InterruptedBuildLeavesTargetAloneAndTheNextOneStartsAfresh) {
  CancelToken cancelled;
  cancelled.cancel();
  // The staging directory is made before the cancellation takes effect, so it stays behind, while
  // the target is not touched until the new directory is complete.
  EXPECT_TRUE(testing::throwsExactly<Cancelled>([&] { build(cancelled); }));
  EXPECT_EQ(testing::readText(target_ / "stale.txt"), "old");
  EXPECT_TRUE(fs::is_directory(staging_));

  // A file whose object never arrived stops the build after the first file.
  testing::writeText(staging_ / "junk", "left by a crash");
  // Takes the second place in the list, so bin/app.exe is built before the failure. The object for
  // "xyz" was not put into the cache.
  manifest_.files[1] = FileEntry{"copy.exe", 3, sha256Hex("xyz"), false, {Chunk{sha256Hex("xyz"), 3, std::nullopt}}, {}};
  EXPECT_EQ(failureOf([&] { build(cancel_); }), "assembled copy.exe does not match its manifest hash");
  EXPECT_EQ(testing::readText(target_ / "stale.txt"), "old");
  // The failed build leaves its own first file in staging, but the junk from before is gone:
  // staging is cleared when a build starts, not when it fails.
  EXPECT_TRUE(fs::is_regular_file(staging_ / "bin" / "app.exe"));
  EXPECT_FALSE(fs::exists(staging_ / "junk"));

  manifest_ = release_.parsed();
  build(cancel_);
  EXPECT_EQ(testing::readText(target_ / "bin" / "app.exe"), "app bytes");
  EXPECT_FALSE(fs::exists(target_ / "stale.txt"));
  EXPECT_FALSE(fs::exists(target_ / "copy.exe"));
  EXPECT_FALSE(fs::exists(staging_));
}

TEST_F(BuildDirectoryTest, RefusesPathsThatLeaveTheDirectory) {
  manifest_.files[0].path = "../escape.exe";
  EXPECT_EQ(failureOf([&] { build(cancel_); }), "unsafe manifest path \"../escape.exe\"");
  // Staging and target both sit directly in the versions directory, so "../escape.exe" would land
  // here from either of them.
  EXPECT_FALSE(fs::exists(layout_.versionsDir() / "escape.exe"));

  const fs::path elsewhere = dir_.path() / "elsewhere";
  // Restores the valid paths, so that the refusal below can come from the target directory alone.
  manifest_ = release_.parsed();
  const std::string failure =
      failureOf([&] { buildDirectory(layout_.root, manifest_.files, elsewhere, objects_, cancel_); });
  EXPECT_EQ(failure.rfind("refusing to write outside the install directory: ", 0), 0u) << failure;
  EXPECT_FALSE(fs::exists(elsewhere));
}

}  // namespace
}  // namespace ulvenor::boot
