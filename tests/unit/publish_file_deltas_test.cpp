// Deltas made within a memory budget: the estimate that sizes them, the
// sources skipped when they do not fit, and memory running out.
#include <gtest/gtest.h>

#include <cstring>

#include "codec/pe_image.h"
#include "platform/files.h"
#include "release/digest.h"
#include "tests/unit/codec_test_pe.h"
#include "tests/unit/test_support.h"
#include "tools/publish/decode_check.h"
#include "tools/publish/file_deltas.h"
#include "tools/publish/input_tree.h"

namespace ulvenor::boot::publish {
namespace {
namespace fs = std::filesystem;
using boot::testing::TempDir;
using boot::testing::randomBytes;
using boot::testing::writeText;

constexpr int kLevel = 3;
constexpr std::uint64_t kUnbounded = std::uint64_t{1} << 60;

// An old and a new version of one file in a store, the new one with a job
// from the old.
class DeltaFixture {
 public:
  DeltaFixture() : store_(dir_.path() / "out") {
    std::string content = randomBytes(200000, 11);
    old_ = stored("old", content);
    for (std::size_t at = 1000; at < content.size(); at += 20000) content[at] ^= 0x5a;
    new_ = stored("new", content);
  }
  DeltaFixture(const std::string& oldContent, const std::string& newContent) : store_(dir_.path() / "out") {
    old_ = stored("old", oldContent);
    new_ = stored("new", newContent);
  }

  FileEntry oldEntry() const {
    FileEntry entry{"data.bin", old_.size, old_.sha256, false, {}, {}};
    for (const auto& chunk : old_.chunks) entry.chunks.push_back({chunk.sha256, chunk.size, std::nullopt});
    return entry;
  }
  StoredFile& target() { return new_; }
  ObjectStore& store() { return store_; }

 private:
  StoredFile stored(const std::string& folder, const std::string& content) {
    writeText(dir_.path() / folder / "data.bin", content);
    return storeFile(scanInputTree(dir_.path() / folder, "application").at(0), Chunker({4096, 16384, 65536}),
                     store_);
  }

  TempDir dir_;
  ObjectStore store_;
  StoredFile old_, new_;
};

TEST(DeltaMemory, TheLargestAdmittedSizeFitsAndOneByteMoreDoesNot) {
  struct Case {
    std::uint64_t budget;
    int level;
  };
  // Level 22's tables alone take more than a few hundred megabytes.
  const Case cases[] = {{256ull << 20, 3}, {256ull << 20, 19}, {1ull << 30, 19}, {12ull << 30, 19},
                        {4ull << 30, 22}, {64ull << 30, 22}};
  for (const auto& c : cases) {
    const std::uint64_t largest = largestDeltaWithin(c.budget, c.level);
    ASSERT_GT(largest, 0u) << c.budget << " " << c.level;
    EXPECT_LE(deltaMemory(largest, largest, c.level, false).sequential, c.budget) << c.budget << " " << c.level;
    EXPECT_GT(deltaMemory(largest + 1, largest + 1, c.level, false).sequential, c.budget) << c.budget << " " << c.level;
  }
  EXPECT_EQ(largestDeltaWithin(1000, 19), 0u);  // the compression context alone is larger
}

TEST(DeltaMemory, BothMethodsAtOnceTakeMoreThanOneAfterTheOther) {
  for (const std::uint64_t size : {1ull << 20, 100ull << 20, 3ull << 30}) {
    const DeltaMemory memory = deltaMemory(size, size, 19, false);
    EXPECT_GT(memory.parallel, memory.sequential) << size;
    EXPECT_GE(memory.sequential, 6 * size) << size;  // both files and a suffix array of 4 bytes per byte at least
    // Programs add masked copies of both files to the matching.
    const DeltaMemory programs = deltaMemory(size, size, 19, true);
    EXPECT_GE(programs.sequential, memory.sequential + 2 * size) << size;
    EXPECT_GE(programs.parallel, memory.parallel + 2 * size) << size;
  }
  // From 2 GiB on the suffix array takes 8 bytes per byte.
  EXPECT_GE(deltaMemory(3ull << 30, 1, 19, false).sequential, 8 * (3ull << 30));
}

TEST(DeltaMemory, AJobHoldsTheLargestOfItsSourcesWithinTheBudget) {
  TempDir dir;
  const ObjectStore store(dir.path());  // empty: no file reads as a program
  StoredFile target{"data.bin", 100ull << 20, "", false, {}, {}};
  FileEntry small{"data.bin", 10ull << 20, "a", false, {}, {}};
  FileEntry large{"data.bin", 90ull << 20, "b", false, {}, {}};
  const DeltaJob job{&target, {small, large}};
  const DeltaMemory smallMemory = deltaMemory(small.size, target.size, 19, false);
  const DeltaMemory largeMemory = deltaMemory(large.size, target.size, 19, false);
  EXPECT_EQ(deltaJobMemory(job, store, kUnbounded, 19), largeMemory.parallel);
  EXPECT_EQ(deltaJobMemory(job, store, largeMemory.sequential, 19), largeMemory.sequential);
  // The large source does not fit at all; the small one does, side by side.
  ASSERT_LT(smallMemory.parallel, largeMemory.sequential);
  EXPECT_EQ(deltaJobMemory(job, store, largeMemory.sequential - 1, 19), smallMemory.parallel);
  EXPECT_EQ(deltaJobMemory(job, store, 1 << 20, 19), 0u);
}

// Two builds of a small program: a function inserted moves most of the code.
std::pair<std::string, std::string> programPair() {
  using boot::testing::FixtureOp;
  const boot::testing::PeFixture base = boot::testing::samplePeFixture(120, 5);
  boot::testing::PeFixture changed = base;
  changed.functions.insert(changed.functions.begin() + 2, {{FixtureOp::kFiller, 3}, {FixtureOp::kLoadData, 1}});
  for (std::size_t i = 0; i < changed.functions.size(); ++i) {
    for (FixtureOp& op : changed.functions[i]) {
      if (i != 2 && op.kind == FixtureOp::kCall && op.index >= 2) ++op.index;
    }
  }
  for (std::uint32_t& target : changed.pointerTargets) {
    if (target >= 2) ++target;
  }
  return {boot::testing::buildPe(base), boot::testing::buildPe(changed)};
}

TEST(DeltaMemory, ProgramsPlanTheX86MethodOnlyWhenItFits) {
  const auto [oldProgram, newProgram] = programPair();
  DeltaFixture programs(oldProgram, newProgram);
  DeltaFixture data;
  const FileEntry source = programs.oldEntry();
  const DeltaMemory with = deltaMemory(source.size, programs.target().size, kLevel, true);
  const DeltaMemory without = deltaMemory(source.size, programs.target().size, kLevel, false);
  struct Case {
    const char* name;
    DeltaFixture& files;
    std::uint64_t budget;
    bool programs, fits;
  };
  const Case cases[] = {
      {"programs, unbounded", programs, kUnbounded, true, true},
      {"programs, the x86-64 method just fits", programs, with.sequential, true, true},
      {"programs, only the others fit", programs, with.sequential - 1, false, true},
      {"programs, nothing fits", programs, without.sequential - 1, false, false},
      {"data, unbounded", data, kUnbounded, false, true},
  };
  for (const Case& c : cases) {
    const SourcePlan plan = planSource(c.files.store(), c.files.target(), c.files.oldEntry(), c.budget, kLevel);
    EXPECT_EQ(plan.programs, c.programs) << c.name;
    EXPECT_EQ(plan.fits, c.fits) << c.name;
  }
  const DeltaJob job{&programs.target(), {source}};
  EXPECT_EQ(deltaJobMemory(job, programs.store(), kUnbounded, kLevel), with.parallel);
  // Without the x86-64 method the job fits one method after the other.
  ASSERT_GT(without.parallel, with.sequential - 1);
  EXPECT_EQ(deltaJobMemory(job, programs.store(), with.sequential - 1, kLevel), without.sequential);
}

// Which earlier file each file of a release is made from: the one at its
// path, or for a path new to the release, the gone file it was likely
// renamed or moved from.
TEST(FileDeltas, JobsTakeTheFileAtTheSamePathOrTheOneItWasRenamedFrom) {
  struct Case {
    const char* name;
    std::vector<std::string> now;      // paths of the new release, with new content
    std::vector<std::string> before;   // paths of the earlier release
    std::vector<std::string> sources;  // of the first new path's job
    std::vector<std::string> kept = {};  // paths of the new release with their earlier content
  } cases[] = {
      {"a version in the name", {"bin/llama.v0.4.dll", "bin/ggml.v0.4.dll"},
       {"bin/ggml.b103.dll", "bin/llama.b103.dll"}, {"bin/llama.b103.dll"}},
      {"a version in the folder's name", {"app-1.0.1/core.dll"}, {"app-1.0.0/other.dll", "app-1.0.0/core.dll"},
       {"app-1.0.0/core.dll"}},
      {"the same name in the matching folder of a moved tree", {"app-2/b/index.js"},
       {"app-1/a/index.js", "app-1/b/index.js", "app-1/index.js"}, {"app-1/b/index.js"}},
      {"the longest shared start wins", {"lib/libfoo-2.so"}, {"lib/libf-1.so", "lib/libfoo-1.so"},
       {"lib/libfoo-1.so"}},
      {"another extension", {"bin/llama.v2.pdb"}, {"bin/llama.v1.dll"}, {}},
      {"too short a shared start", {"bin/abc1.dll"}, {"bin/abc2.dll"}, {}},
      {"another name in another folder", {"x/foo.dll"}, {"y/foo2.dll"}, {}},
      {"a file the release still has", {"bin/llama.v2.dll"}, {"bin/llama.v1.dll"}, {}, {"bin/llama.v1.dll"}},
      {"a path the earlier release lists", {"bin/app.dll"}, {"bin/app.dll", "bin/app.old.dll"}, {"bin/app.dll"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FileEntry> before;
    for (const std::string& path : c.before) before.push_back(FileEntry{path, 10, sha256Hex("old " + path), false, {}, {}});
    std::vector<StoredFile> now;
    for (const std::string& path : c.now) now.push_back(StoredFile{path, 10, sha256Hex("new " + path), false, {}, {}});
    for (const std::string& path : c.kept) now.push_back(StoredFile{path, 10, sha256Hex("old " + path), false, {}, {}});
    const std::vector<DeltaJob> jobs = deltaJobs(now, {&before}, 100);
    std::vector<std::string> sources;
    for (const DeltaJob& job : jobs) {
      if (job.target != &now[0]) continue;
      for (const FileEntry& source : job.sources) sources.push_back(source.path);
    }
    EXPECT_EQ(sources, c.sources);
  }
}

// A file moved or renamed without a change is made of chunks the earlier
// release already has: no delta is worth making.
TEST(FileDeltas, AFileRenamedUnchangedGetsNoJob) {
  const std::vector<FileEntry> before = {FileEntry{"bin/llama.v1.dll", 10, sha256Hex("same"), false, {}, {}}};
  std::vector<StoredFile> now = {StoredFile{"bin/llama.v2.dll", 10, sha256Hex("same"), false, {}, {}}};
  EXPECT_TRUE(deltaJobs(now, {&before}, 100).empty());
}

TEST(FileDeltas, ProgramsTakeTheX86DeltaAndTwoRunsWriteTheSameBytes) {
  const auto [oldProgram, newProgram] = programPair();
  ASSERT_TRUE(readPeImage(asBytes(newProgram)));
  std::vector<FileDelta> runs[2];
  for (auto& deltas : runs) {
    DeltaFixture fixture(oldProgram, newProgram);
    makeDeltas(DeltaJob{&fixture.target(), {fixture.oldEntry()}}, fixture.store(), 19, kUnbounded);
    ASSERT_EQ(fixture.target().deltas.size(), 1u);
    deltas = fixture.target().deltas;
    const std::string bytes = readFile(fixture.store().pathOf(deltas[0].object.sha256), deltas[0].object.size);
    std::string why;
    EXPECT_TRUE(deltaDecodesTo(DeltaMethod::X86_64, asBytes(bytes), asBytes(oldProgram), newProgram.size(),
                               sha256Hex(newProgram), &why))
        << why;
  }
  EXPECT_EQ(runs[0][0].method, DeltaMethod::X86_64);
  EXPECT_EQ(runs[0][0].object.sha256, runs[1][0].object.sha256);
  EXPECT_EQ(runs[0][0].object.size, runs[1][0].object.size);
}

TEST(FileDeltas, ASourceWhoseDeltaDoesNotFitTheBudgetIsSkipped) {
  DeltaFixture fixture;
  const DeltaJob job{&fixture.target(), {fixture.oldEntry()}};
  const std::uint64_t needed = deltaMemory(job.sources[0].size, job.target->size, kLevel, false).sequential;
  makeDeltas(job, fixture.store(), kLevel, needed - 1);
  EXPECT_TRUE(fixture.target().deltas.empty());
  makeDeltas(job, fixture.store(), kLevel, needed);  // one method after the other
  ASSERT_EQ(fixture.target().deltas.size(), 1u);
  EXPECT_EQ(fixture.target().deltas[0].fromSha256, job.sources[0].sha256);
}

TEST(FileDeltas, MemoryRunningOutCostsOneSourceItsDeltaNotTheRelease) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers end the process on a failed allocation instead of throwing std::bad_alloc";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  GTEST_SKIP() << "the sanitizers end the process on a failed allocation instead of throwing std::bad_alloc";
#endif
#endif
  DeltaFixture fixture;
  FileEntry impossible = fixture.oldEntry();
  impossible.sha256 = std::string(64, 'f');
  impossible.size = std::uint64_t{1} << 50;  // reading it asks for a petabyte
  const DeltaJob job{&fixture.target(), {impossible, fixture.oldEntry()}};
  makeDeltas(job, fixture.store(), kLevel, kUnbounded);
  ASSERT_EQ(fixture.target().deltas.size(), 1u);
  EXPECT_EQ(fixture.target().deltas[0].fromSha256, fixture.oldEntry().sha256);
}

}  // namespace
}  // namespace ulvenor::boot::publish
