/*
 * Runs chooseFetches over small hand-made releases and compares the chosen items, their order and
 * their total transfer size with expected values. The builders make chunks, deltas and files whose
 * digests are readable names, and describe turns each chosen item into text, so a whole plan
 * compares as a list of strings. The parameterised test looks up installed references in a map, so
 * no file needs to exist.
 */
#include "engine/fetch_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

// Digests here are names: the choice never hashes anything.
Chunk chunk(const std::string& name, std::uint64_t size, std::uint64_t compressed = 0) {
  // A compressed size of 0 means that no compressed form is published, and the chunk then costs
  // its plain size.
  Chunk result{name, size, std::nullopt};
  if (compressed != 0) result.zstd = EncodedObject{name + ".zst", compressed};
  return result;
}

FileDelta delta(const std::string& from, std::uint64_t size, DeltaMethod method = DeltaMethod::Bsdiff) {
  // The reference size is fixed at 100, which the finder in the test expects to be asked for.
  return FileDelta{method, from, 100, EncodedObject{"delta-from-" + from, size}};
}

FileEntry file(const std::string& name, std::vector<Chunk> chunks, std::vector<FileDelta> deltas = {}) {
  FileEntry entry;
  entry.path = name;
  // The digest follows from the name alone, so two entries with the same name count as the same
  // content. The last case relies on this.
  entry.sha256 = name + "-digest";
  // The sizes are summed before the chunks are moved into the entry; afterwards the parameter can
  // no longer be relied on.
  for (const Chunk& part : chunks) entry.size += part.size;
  entry.chunks = std::move(chunks);
  entry.deltas = std::move(deltas);
  return entry;
}

// Text of an item: "object" for plain or compressed fetches, "object<-delta[fallback,...]" for deltas.
std::string describe(const FetchItem& item) {
  std::string text = item.object.sha256;
  if (!item.delta) return text;
  text += "<-" + item.delta->object.sha256 + "[";
  for (std::size_t i = 0; i < item.fallback.size(); ++i) text += (i ? "," : "") + item.fallback[i].sha256;
  return text + "]";
}

struct ChoiceCase {
  const char* name;
  std::vector<FileEntry> files;
  std::vector<Chunk> missing;
  std::vector<std::string> installed;  // reference digests an installed file has
  std::vector<std::string> expected;
  // Counts the delta or the chunk forms fetched, but not a delta's fallback chunks: a delta of 15
  // with fallback [a,b] costs 15.
  std::uint64_t expectedBytes;
};

class FetchChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(FetchChoice, TakesTheCheapestPublishedWayPerFile) {
  const ChoiceCase& c = GetParam();
  std::map<std::string, fs::path> installed;
  for (const std::string& digest : c.installed) installed[digest] = fs::path("installed") / digest;
  const ReferenceFinder finder = [&](const std::string& sha256, std::uint64_t size) -> std::optional<fs::path> {
    // Each delta here names a reference of 100 bytes, so another number would mean that the wrong
    // size was passed on.
    EXPECT_EQ(size, 100u);
    const auto found = installed.find(sha256);
    if (found == installed.end()) return std::nullopt;
    return found->second;
  };
  const std::vector<FetchItem> items = chooseFetches({&c.files}, c.missing, finder);
  std::vector<std::string> described;
  for (const FetchItem& item : items) {
    described.push_back(describe(item));
    if (item.delta) {
      // The path is built from the digest, so this ties the item's reference to the very delta
      // that was chosen.
      EXPECT_EQ(item.reference, fs::path("installed") / item.delta->fromSha256) << c.name;
    }
  }
  EXPECT_EQ(described, c.expected) << c.name;
  EXPECT_EQ(transferBytes(items), c.expectedBytes) << c.name;
}

// Costs used below: a is 20 compressed, b is 40 plain and s is 10 compressed, so fetching a and b
// as chunks takes 60.
const Chunk a = chunk("a", 50, 20);
const Chunk b = chunk("b", 40);
const Chunk shared = chunk("s", 30, 10);

// A delta of 60 against chunks of 20 + 40 is a tie, and the chunks are kept. With a shared chunk
// that g needs anyway, the plan is s, b and f's delta, 10 + 40 + 5 = 55, with the plain chunks
// listed ahead of the delta. Cases are named by index because test names cannot hold the spaces
// and punctuation of the descriptions.
INSTANTIATE_TEST_SUITE_P(
    Cases, FetchChoice,
    ::testing::Values(
        ChoiceCase{"plain and compressed chunks without deltas", {file("f", {a, b})}, {a, b}, {}, {"a", "b"}, 60},
        ChoiceCase{"a delta whose reference is installed and that is cheaper wins",
                   {file("f", {a, b}, {delta("old", 15)})}, {a, b}, {"old"}, {"f-digest<-delta-from-old[a,b]"}, 15},
        ChoiceCase{"no installed reference: chunks", {file("f", {a, b}, {delta("old", 15)})}, {a, b}, {}, {"a", "b"},
                   60},
        ChoiceCase{"a delta dearer than the compressed chunks is not taken",
                   {file("f", {a, b}, {delta("old", 60)})}, {a, b}, {"old"}, {"a", "b"}, 60},
        ChoiceCase{"the smallest usable delta wins",
                   {file("f", {a, b}, {delta("gone", 5), delta("old", 25), delta("older", 12)})},
                   {a, b},
                   {"old", "older"},
                   {"f-digest<-delta-from-older[a,b]"},
                   12},
        ChoiceCase{"only missing chunks count: a delta is dearer than the one chunk left",
                   {file("f", {a, b}, {delta("old", 30)})}, {a}, {"old"}, {"a"}, 20},
        ChoiceCase{"a file with nothing missing fetches nothing", {file("f", {a}, {delta("old", 1)})}, {}, {"old"},
                   {}, 0},
        ChoiceCase{"a chunk another file needs plainly is not in the delta's fallback",
                   {file("f", {a, shared}, {delta("old", 5)}), file("g", {shared, b})},
                   {a, shared, b},
                   {"old"},
                   {"s", "b", "f-digest<-delta-from-old[a]"},
                   55},
        ChoiceCase{"two deltas that share a missing chunk both fall back to it",
                   {file("f", {a, shared}, {delta("old", 5)}), file("g", {shared, b}, {delta("older", 6)})},
                   {a, shared, b},
                   {"old", "older"},
                   {"f-digest<-delta-from-old[a,s]", "g-digest<-delta-from-older[s,b]"},
                   11},
        ChoiceCase{"two files with one content take one delta",
                   {file("f", {a, b}, {delta("old", 5)}), file("f", {a, b}, {delta("old", 5)})},
                   {a, b},
                   {"old"},
                   {"f-digest<-delta-from-old[a,b]"},
                   5}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return "Case" + std::to_string(info.index); });

}  // namespace
}  // namespace ulvenor::boot
