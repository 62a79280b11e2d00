/*
 * Builds file entries as JSON, passes them to parseFileEntry or parseFileList and checks the
 * resulting fields or the exact failure. The helpers start from one valid entry and change a
 * member at a time, so a rejected case has one fault to report. Failures come in two types: Error
 * for malformed entries, and TooOld for entries that ask for an encoding or object form this
 * installer does not handle. The list tests add what a single entry cannot show, namely that two
 * paths may not fold to the same name.
 */
#include "release/file_entry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/error.h"
#include "release/digest.h"
#include "tests/unit/release_test_support.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

using testing::failureOf;
using testing::throwsExactly;

// Hash of three bytes, which fits the default size of 3 in entry(). The parser sees no file
// contents, so some cases pair a hash with an unrelated size.
const std::string kAbc = sha256Hex("abc");
// A second well-formed hash, used wherever a value has to differ from the entry's own.
const std::string kAbcd = sha256Hex("abcd");

// A valid entry without options. The size is a std::uint64_t so that Json stores it as unsigned,
// which the parser demands; a plain int would be stored as signed.
Json entry(std::string path = "a.bin", std::uint64_t size = 3, std::string sha = kAbc) {
  return Json{{"path", path}, {"size", size}, {"sha256", sha}};
}

// Works on its own copy, so calls can be nested to change several members of one entry.
Json with(Json json, const char* key, Json value) {
  json[key] = std::move(value);
  return json;
}

// Through text, as documents arrive: non-negative literals then read as unsigned.
Json chunk(std::string sha, Json size) { return Json::parse(Json{{"sha256", sha}, {"size", size}}.dump()); }

Json encoded(std::string sha, std::uint64_t size) { return Json{{"sha256", sha}, {"size", size}}; }

// The sizes 3 and 9 are plain ints and so held as signed numbers. Callers dump and parse the
// finished entry before reading it, which turns them into unsigned ones.
Json delta(std::string method, std::string from) {
  return Json{{"method", method}, {"from", from}, {"fromSize", 3}, {"sha256", sha256Hex("delta")}, {"size", 9}};
}

TEST(FileEntry, ParsesTheFixtureList) {
  const auto files = parseFileList(Json::parse(testing::releaseFixture("file_list.json")), "release manifest");
  // Stops the test here if the count is wrong, since the lines below index up to element 2.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, "a.txt");
  ASSERT_EQ(files[0].chunks.size(), 1u);  // a whole-file object
  EXPECT_EQ(files[0].chunks[0].sha256, kAbc);
  EXPECT_EQ(files[0].chunks[0].size, 3u);
  EXPECT_FALSE(files[0].executable);
  EXPECT_EQ(files[1].size, 0u);
  // An empty file has nothing to fetch, so it gets no chunk, unlike the whole-file entry above,
  // which gets one covering all of it.
  EXPECT_TRUE(files[1].chunks.empty());
  EXPECT_TRUE(files[2].executable);
  EXPECT_EQ(files[2].sha256, kAbcd);
}

TEST(FileEntry, ChunksKeepTheirOrder) {
  // The sizes add up, 4 + 3 = 7, as they must for the entry to be accepted. The larger chunk comes
  // first, so a parser that sorted by size would be noticed.
  const FileEntry parsed =
      parseFileEntry(with(entry("f", 7, kAbcd), "chunks", Json::array({chunk(kAbcd, 4), chunk(kAbc, 3)})));
  ASSERT_EQ(parsed.chunks.size(), 2u);
  EXPECT_EQ(parsed.chunks[0].sha256, kAbcd);
  EXPECT_EQ(parsed.chunks[1].size, 3u);
}

TEST(FileEntry, AcceptedEdgeCases) {
  // An empty file needs the hash of empty input, and an absent chunk list means the same as an
  // empty one.
  EXPECT_TRUE(parseFileEntry(entry("e", 0, kEmptySha256)).chunks.empty());
  EXPECT_TRUE(parseFileEntry(with(entry("e", 0, kEmptySha256), "chunks", Json::array())).chunks.empty());
  // The limit itself is still accepted; the rejections below use one byte more. Without a chunk
  // list the parser makes one chunk of the full file size.
  EXPECT_EQ(parseFileEntry(entry("big", kMaxFileSize)).chunks.at(0).size, kMaxFileSize);
  // An object equal to the file's own hash names the plain file, so nothing has to be transformed.
  // A different hash there is refused as TooOld.
  EXPECT_NO_THROW(parseFileEntry(with(entry(), "object", kAbc)));
  EXPECT_NO_THROW(parseFileEntry(with(entry(), "encoding", "identity")));
  EXPECT_NO_THROW(parseFileEntry(with(entry(), "encoding", 7)));  // not a string: the default
  // Only a JSON true sets the flag. Another type leaves it off and is not an error.
  EXPECT_FALSE(parseFileEntry(with(entry(), "executable", "yes")).executable);
  EXPECT_TRUE(parseFileEntry(with(entry(), "executable", true)).executable);
  EXPECT_NO_THROW(parseFileEntry(with(entry(), "comment", "ignored")));
}

struct EntryCase {
  const char* name;
  Json json;
  std::string message;
  // Rows that leave this out expect a plain Error.
  bool tooOld = false;
};

TEST(FileEntry, Rejections) {
  const std::string label = "manifest entry a.bin";
  // Until the path has been read, messages speak of a "manifest file entry"; after that they name
  // the path. The first rows leave out later members too, which fixes the order path, size, hash.
  // An "object" of null counts as present and is refused. The zero-size chunk follows one of 3
  // bytes, so the sum is right and the check on the single chunk must catch it; the short and long
  // lists add up to 2 and 4 against a file of 3. A delta needs a non-empty reference file other
  // than the file itself, and a non-empty target.
  const EntryCase cases[] = {
      {"array", Json::array(), "manifest file entry is not an object"},
      {"no path", Json{{"size", 3}}, "manifest file entry is missing \"path\""},
      {"path not string", Json{{"path", 5}}, "manifest file entry field \"path\" is not a string"},
      {"unsafe path", entry("../x"), "unsafe manifest path \"../x\""},
      {"no size", Json{{"path", "a.bin"}}, label + " is missing \"size\""},
      {"negative size", with(entry(), "size", -1), label + " field \"size\" is not an unsigned integer"},
      {"no hash", Json{{"path", "a.bin"}, {"size", 3}}, label + " is missing \"sha256\""},
      {"upper-case hash", entry("a.bin", 3, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"),
       label + " has an invalid hash or size"},
      {"short hash", entry("a.bin", 3, kAbc.substr(1)), label + " has an invalid hash or size"},
      {"too large", entry("a.bin", kMaxFileSize + 1), label + " has an invalid hash or size"},
      {"encoding", with(entry(), "encoding", "zstd"), "object encoding \"zstd\" needs a newer Ulvenor installer", true},
      {"other object", with(entry(), "object", kAbcd), label + " uses a transformed object; this Ulvenor installer is too old",
       true},
      {"null object", with(entry(), "object", nullptr),
       label + " uses a transformed object; this Ulvenor installer is too old", true},
      {"chunks not array", with(entry(), "chunks", Json::object()), label + " chunks is not an array"},
      {"chunk not object", with(entry(), "chunks", Json::array({"x"})), label + " has a malformed chunk"},
      {"chunk encoding", with(entry(), "chunks", Json::array({with(chunk(kAbc, 3), "encoding", "br")})),
       "object encoding \"br\" needs a newer Ulvenor installer", true},
      {"chunk without hash", with(entry(), "chunks", Json::array({Json{{"size", 3}}})), label + " is missing \"sha256\""},
      {"chunk size string", with(entry(), "chunks", Json::array({chunk(kAbc, "3")})),
       label + " field \"size\" is not an unsigned integer"},
      {"chunk size 0", with(entry(), "chunks", Json::array({chunk(kAbc, 3), chunk(kAbcd, 0)})),
       label + " has an invalid chunk"},
      {"chunk upper-case", with(entry(), "chunks", Json::array({chunk("A" + kAbc.substr(1), 3)})),
       label + " has an invalid chunk"},
      {"chunk too large", with(entry(), "chunks", Json::array({chunk(kAbc, kMaxFileSize + 1)})),
       label + " has an invalid chunk"},
      {"chunks short", with(entry(), "chunks", Json::array({chunk(kAbc, 2)})),
       label + " chunk sizes do not add up to the file size"},
      {"chunks long", with(entry(), "chunks", Json::array({chunk(kAbc, 2), chunk(kAbc, 2)})),
       label + " chunk sizes do not add up to the file size"},
      {"empty chunks for data", with(entry("a.bin", 5), "chunks", Json::array()),
       label + " chunk sizes do not add up to the file size"},
      {"empty with hash", entry("a.bin", 0, kAbc), label + " is empty but has a non-empty hash"},
      {"zstd not object", with(entry(), "zstd", "x"), label + " zstd object is not an object"},
      {"zstd size 0", with(entry(), "zstd", encoded(kAbcd, 0)), label + " zstd object has an invalid hash or size"},
      {"zstd bad hash", with(entry(), "zstd", encoded("abc", 2)), label + " zstd object has an invalid hash or size"},
      {"chunk zstd without size", with(entry(), "chunks", Json::array({with(chunk(kAbc, 3), "zstd", Json{{"sha256", kAbcd}})})),
       label + " chunk zstd object is missing \"size\""},
      {"deltas not array", with(entry(), "deltas", Json::object()), label + " deltas is not an array"},
      {"delta not object", with(entry(), "deltas", Json::array({1})), label + " delta is not an object"},
      {"delta without method", with(entry(), "deltas", Json::array({Json{{"from", kAbcd}}})),
       label + " delta is missing \"method\""},
      {"delta from itself", with(entry(), "deltas", Json::array({delta("bsdiff", kAbc)})),
       label + " delta has an invalid reference file"},
      {"delta from nothing", with(entry(), "deltas", Json::array({with(delta("bsdiff", kAbcd), "fromSize", 0)})),
       label + " delta has an invalid reference file"},
      {"delta of an empty file", with(entry("a.bin", 0, kEmptySha256), "deltas", Json::array({delta("bsdiff", kAbcd)})),
       label + " delta has an invalid reference file"},
      {"delta object size 0", with(entry(), "deltas", Json::array({with(delta("zstd-patch", kAbcd), "size", 0)})),
       label + " delta has an invalid hash or size"},
  };
  for (const auto& c : cases) {
    // Goes through text, as for a real document. Otherwise the plain int sizes in these rows would
    // be signed and fail for the wrong reason.
    const Json json = Json::parse(c.json.dump());
    EXPECT_EQ(failureOf([&] { parseFileEntry(json); }), c.message) << c.name;
    // The message does not prove the type, so the exact class is checked in a second run: a caller
    // can tell an outdated installer from a bad manifest only by the type.
    if (c.tooOld) {
      EXPECT_TRUE(throwsExactly<TooOld>([&] { parseFileEntry(json); })) << c.name;
    } else {
      EXPECT_TRUE(throwsExactly<Error>([&] { parseFileEntry(json); })) << c.name;
    }
  }
}

TEST(FileEntry, ReadsCompressedFormsAndTheDeltasItKnows) {
  const std::string kOld = sha256Hex("old");
  Json json = with(entry("a.bin", 7, sha256Hex("abcdefg")), "chunks",
                   Json::array({with(chunk(kAbc, 3), "zstd", encoded(kAbcd, 2)), chunk(kAbcd, 4)}));
  // Five deltas of which two are unknown, the last only because of its capital X. The sizes 9, 5
  // and 4 mark the known ones, so the checks below can tell which were kept and in what order.
  json["deltas"] = Json::array({delta("bsdiff", kOld), delta("a-method-from-the-future", kOld),
                                with(delta("zstd-patch", kOld), "size", 5), with(delta("x86-64", kOld), "size", 4),
                                delta("X86-64", kOld)});
  const FileEntry parsed = parseFileEntry(Json::parse(json.dump()));
  ASSERT_EQ(parsed.chunks.size(), 2u);
  // Ends the test before an empty optional is dereferenced. The compressed form is optional for
  // each chunk separately, and the second has none.
  ASSERT_TRUE(parsed.chunks[0].zstd.has_value());
  EXPECT_EQ(parsed.chunks[0].zstd->sha256, kAbcd);
  EXPECT_EQ(parsed.chunks[0].zstd->size, 2u);
  EXPECT_FALSE(parsed.chunks[1].zstd.has_value());
  ASSERT_EQ(parsed.deltas.size(), 3u);  // the unknown methods are skipped; names are exact
  EXPECT_EQ(parsed.deltas[0].method, DeltaMethod::Bsdiff);
  EXPECT_EQ(parsed.deltas[0].fromSha256, kOld);
  EXPECT_EQ(parsed.deltas[0].fromSize, 3u);
  EXPECT_EQ(parsed.deltas[0].object.size, 9u);
  EXPECT_EQ(parsed.deltas[1].method, DeltaMethod::ZstdPatch);
  EXPECT_EQ(parsed.deltas[1].object.size, 5u);
  EXPECT_EQ(parsed.deltas[2].method, DeltaMethod::X86_64);
  EXPECT_EQ(parsed.deltas[2].object.size, 4u);
  // Ties deltaMethodName to the parser: the name given for a method must read back as that method.
  // A new method has to be added to this list to be covered.
  for (const DeltaMethod method : {DeltaMethod::ZstdPatch, DeltaMethod::Bsdiff, DeltaMethod::X86_64}) {
    const Json listed = with(entry("a.bin", 7, sha256Hex("abcdefg")), "deltas",
                             Json::array({delta(deltaMethodName(method), kOld)}));
    const FileEntry named = parseFileEntry(Json::parse(listed.dump()));
    ASSERT_EQ(named.deltas.size(), 1u) << deltaMethodName(method);
    EXPECT_EQ(named.deltas[0].method, method);
  }

  // A file without a chunk list: its one object's compressed form sits on the entry.
  const FileEntry whole = parseFileEntry(Json::parse(with(entry(), "zstd", encoded(kAbcd, 2)).dump()));
  // The compressed form moves from the entry to the one generated chunk, so a user of FileEntry
  // finds it in the same place as for a chunked file.
  ASSERT_EQ(whole.chunks.size(), 1u);
  ASSERT_TRUE(whole.chunks[0].zstd.has_value());
  EXPECT_EQ(whole.chunks[0].zstd->sha256, kAbcd);
}

TEST(FileEntry, ChunkSizesCannotWrapAroundToTheFileSize) {
  // 2^64 / 2^34 chunks would be needed to wrap; a running total that saturates
  // keeps even a huge sum from matching.
  Json chunks = Json::array();
  // Each chunk is exactly at the accepted limit, so none is refused on its own and only the total,
  // four times kMaxFileSize against a size of 3, can fail.
  for (int i = 0; i < 4; ++i) chunks.push_back(chunk(kAbc, kMaxFileSize));
  EXPECT_EQ(failureOf([&] { parseFileEntry(with(entry("a.bin", 3), "chunks", chunks)); }),
            "manifest entry a.bin chunk sizes do not add up to the file size");
}

TEST(FileList, Rejections) {
  // The second argument names the list in messages about the list as a whole. A bad element, as in
  // the last case here, is reported in the entry's own words without it.
  EXPECT_EQ(failureOf([&] { parseFileList(Json::object(), "component runtime"); }),
            "component runtime files is not an array");
  // On a file system that ignores case these two paths are one file, so the second would replace
  // the first. The message shows the later path as it was written.
  EXPECT_EQ(failureOf([&] { parseFileList(Json::array({entry("Bin/App.exe"), entry("bin/app.EXE")}), "release manifest"); }),
            "release manifest lists bin/app.EXE twice");
  // The repeated paths are not neighbours, so comparing each entry with the one before it would
  // miss them.
  EXPECT_EQ(failureOf([&] { parseFileList(Json::array({entry("a"), entry("b"), entry("a")}), "component x"); }),
            "component x lists a twice");
  EXPECT_EQ(failureOf([&] { parseFileList(Json::array({entry("a"), 5}), "release manifest"); }),
            "manifest file entry is not an object");
}

TEST(FileList, PathsThatFoldToOneNameAreDuplicates) {
  struct Pair {
    const char* first;
    const char* second;
  };
  // Lowering only ASCII letters would miss all these pairs. The Kelvin sign takes three bytes and
  // k takes one, so equal names may differ even in length.
  const Pair pairs[] = {
      {"\xc3\x86.txt", "\xc3\xa6.txt"},                  // \u00c6 and \u00e6
      {"\xce\xa3\xce\xa3", "\xcf\x83\xcf\x82"},           // \u03a3\u03a3 and \u03c3\u03c2 (final sigma)
      {"\xe2\x84\xaa.bin", "k.bin"},                    // the Kelvin sign folds to k
      {"dir/\xd0\x96", "dir/\xd0\xb6"},                  // Cyrillic \u0416 and \u0436
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},           // Deseret, outside the basic plane
  };
  // The hash and size are the same in both entries, so the path alone decides.
  for (const auto& pair : pairs) {
    EXPECT_EQ(failureOf([&] { parseFileList(Json::array({entry(pair.first), entry(pair.second)}), "component x"); }),
              std::string("component x lists ") + pair.second + " twice")
        << pair.first;
  }
}

TEST(FileList, DistinctLettersStayDistinct) {
  // Simple folding maps one code point to one: \u00df is not "ss", and the
  // dotless \u0131 is not i.
  const char* paths[] = {"\xc3\x9f", "ss", "\xc4\xb1", "i", "\xc3\xa6", "ae"};
  // Each pair looks or sounds alike but must remain two files. A full case folding, which turns
  // the first letter into "ss", would wrongly refuse this list.
  Json list = Json::array();
  for (const char* path : paths) list.push_back(entry(path));
  // A clash would throw, so getting all six back shows that none of them fold together.
  EXPECT_EQ(parseFileList(list, "release manifest").size(), 6u);
}

}  // namespace
}  // namespace ulvenor::boot
