/*
 * Checks parseReleaseManifest and componentHash against a JSON fixture. Apart from one test that
 * signs the fixture and verifies the envelope first, the parser is handed text directly. Most
 * inputs are the fixture with one edit, made on the parsed document by changed() or on its text by
 * withTextReplaced(), so an error message can be tied to that edit. The parser also receives the
 * version and platform the caller expects, which is how mismatches are provoked.
 */
#include "release/release_manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "release/digest.h"
#include "release/envelope.h"
#include "tests/unit/release_test_support.h"

namespace ulvenor::boot {
namespace {

using testing::failureOf;

constexpr const char* kPlatform = "win-x86_64";

// Reads and parses the fixture afresh on each call, so a test can edit its document without
// affecting another.
Json fixture() { return Json::parse(testing::releaseFixture("manifest.json")); }

// Gives the fixture as compact text after `change` has edited it. The edit works on a parsed
// document, where a member name can exist only once; texts with a repeated member need
// withTextReplaced() or string concatenation instead.
template <typename Change>
std::string changed(Change&& change) {
  Json document = fixture();
  change(document);
  return document.dump();
}

// The fixture's compact text with the first `from` replaced by `to`.
std::string withTextReplaced(const std::string& from, const std::string& to) {
  // The dump has no spaces after colons or commas, so `from` must be written that way, as in
  // "path": directly followed by its value.
  std::string text = fixture().dump();
  // If `from` does not occur, find() gives npos and replace() throws std::out_of_range, so a
  // pattern that no longer fits the fixture fails the test instead of passing the text on
  // unedited.
  text.replace(text.find(from), from.size(), to);
  return text;
}

// A file entry whose size 3 agrees with the digest, since "abc" has three bytes. The path is
// pasted into the JSON unescaped, so it must not contain quotes or backslashes.
Json fileJson(const std::string& path) {
  return Json::parse(R"({"path":")" + path + R"(","size":3,"sha256":")" + sha256Hex("abc") + "\"}");
}

TEST(ReleaseManifest, ParsesASignedFixture) {
  const std::string payload = testing::releaseFixture("manifest.json");
  // The parser gets what verifyEnvelope returns, not `payload` itself, so this also shows that
  // signing and verifying hand the document through intact.
  const ReleaseManifest manifest =
      parseReleaseManifest(verifyEnvelope(testing::signWithDevKey(payload), "release manifest"), "2.4.1", kPlatform);
  EXPECT_EQ(manifest.version, "2.4.1");
  EXPECT_EQ(manifest.platform, kPlatform);
  EXPECT_EQ(manifest.minimumBootstrapperVersion, "1.0.0");
  ASSERT_EQ(manifest.files.size(), 3u);
  EXPECT_EQ(manifest.files[0].path, "bin/Ulvenor.exe");
  EXPECT_EQ(manifest.files[0].chunks.size(), 2u);
  ASSERT_EQ(manifest.components.size(), 1u);
  EXPECT_EQ(manifest.components[0].name, "runtime");
  EXPECT_EQ(manifest.components[0].version, "6.5.0");
  // The hash is derived from the component's parsed files, so the expected value is computed here
  // and follows any change to the fixture.
  EXPECT_EQ(manifest.components[0].hash, componentHash(manifest.components[0].files));
  EXPECT_EQ(manifest.launch.executable, "bin/Ulvenor.exe");
  EXPECT_EQ(manifest.icon, "share/icon.ico");
}

TEST(ReleaseManifest, AcceptedVariants) {
  // With an empty expected version the manifest's own version is accepted as it stands; the
  // platform is still passed.
  EXPECT_EQ(parseReleaseManifest(fixture().dump(), "", kPlatform).version, "2.4.1");
  const ReleaseManifest bare = parseReleaseManifest(changed([](Json& d) {
                                                      d["components"] = Json::object();
                                                      // The executable alone is a sufficient launch
                                                      // description, but it must still be one of the
                                                      // release's files.
                                                      d["launch"] = {{"executable", "bin/Ulvenor.exe"}};
                                                      // An icon of the wrong type reads as no icon and is
                                                      // not an error, unlike a text icon that names a file
                                                      // outside the release.
                                                      d["icon"] = 5;
                                                      d.erase("minimumBootstrapperVersion");
                                                    }),
                                                    "2.4.1", kPlatform);
  EXPECT_TRUE(bare.components.empty());
  EXPECT_TRUE(bare.icon.empty());
  EXPECT_TRUE(bare.minimumBootstrapperVersion.empty());

  // Components come out in byte order of their names: "Z" (0x5A) precedes "a-1" (0x61), which
  // precedes "runtime". An order that ignores case would put "Z" last.
  const ReleaseManifest sorted = parseReleaseManifest(changed([](Json& d) {
                                                        d["components"]["a-1"] = {{"version", "1"}, {"files", Json::array()}};
                                                        d["components"]["Z"] = {{"version", "1"}, {"files", Json::array()}};
                                                      }),
                                                      "2.4.1", kPlatform);
  ASSERT_EQ(sorted.components.size(), 3u);
  EXPECT_EQ(sorted.components[0].name, "Z");
  EXPECT_EQ(sorted.components[1].name, "a-1");
  // A component without files is allowed, and its hash is the digest of zero bytes.
  EXPECT_EQ(sorted.components[1].hash, kEmptySha256);
  EXPECT_EQ(sorted.components[2].name, "runtime");
}

// One refused manifest: `text` is the whole document and `message` the complete error text, except
// in the "malformed" row, where it is only the beginning.
struct ManifestCase {
  const char* name;
  std::string text;
  std::string message;
};

// Pins the exact wording of each refusal, and with it the order of the checks where a document has
// more than one fault.
TEST(ReleaseManifest, Rejections) {
  // Paths are compared in two ways. In the file list, BIN/ulvenor.exe counts as a repeat of
  // bin/Ulvenor.exe because case is ignored, yet the launch executable must match a listed path
  // exactly, so bin/ulvenor.exe is refused. Launch executable and icon must come from the
  // release's own files, not from a component. Component references are looked for even in launch
  // members that are otherwise ignored, and an unclosed one counts as missing.
  const ManifestCase cases[] = {
      {"malformed", "{", "release manifest is malformed: "},
      {"schema 0", changed([](Json& d) { d["schema"] = 0; }), "release manifest has schema 0"},
      {"no version", changed([](Json& d) { d.erase("version"); }), "release manifest is missing \"version\""},
      {"no platform", changed([](Json& d) { d.erase("platform"); }), "release manifest is missing \"platform\""},
      {"other version", changed([](Json& d) { d["version"] = "2.4.2"; }),
       "release manifest is for version 2.4.2, expected 2.4.1"},
      {"dot version", changed([](Json& d) { d["version"] = ".2.4.1"; }),
       "release manifest is for version .2.4.1, expected 2.4.1"},
      {"other platform", changed([](Json& d) { d["platform"] = "win-arm64"; }),
       "release manifest is for win-arm64, expected win-x86_64"},
      {"no files", changed([](Json& d) { d.erase("files"); }), "release manifest is missing \"files\""},
      {"files object", changed([](Json& d) { d["files"] = Json::object(); }), "release manifest files is not an array"},
      {"duplicate", changed([](Json& d) { d["files"].push_back(fileJson("BIN/ulvenor.exe")); }),
       "release manifest lists BIN/ulvenor.exe twice"},
      {"no components", changed([](Json& d) { d.erase("components"); }), "release manifest is missing \"components\""},
      {"components array", changed([](Json& d) { d["components"] = Json::array(); }),
       "release manifest components is not an object"},
      {"dot name", changed([](Json& d) { d["components"][".x"] = d["components"]["runtime"]; }),
       "component .x has an invalid name or body"},
      {"slash name", changed([](Json& d) { d["components"]["a/b"] = d["components"]["runtime"]; }),
       "component a/b has an invalid name or body"},
      {"long name", changed([](Json& d) { d["components"][std::string(65, 'c')] = d["components"]["runtime"]; }),
       "component " + std::string(65, 'c') + " has an invalid name or body"},
      {"array body", changed([](Json& d) { d["components"]["runtime"] = Json::array(); }),
       "component runtime has an invalid name or body"},
      {"component no files", changed([](Json& d) { d["components"]["runtime"].erase("files"); }),
       "component runtime is missing \"files\""},
      {"component bad files", changed([](Json& d) { d["components"]["runtime"]["files"] = "x"; }),
       "component runtime files is not an array"},
      {"component bad version", changed([](Json& d) { d["components"]["runtime"]["version"] = ".1"; }),
       "component runtime has an invalid version"},
      {"files before version", changed([](Json& d) {
         // Two faults in one component: a bad version and, below, a path that differs from an
         // existing one only in case. The duplicate is what gets reported, so the files must be
         // read before the version is checked.
         d["components"]["runtime"]["version"] = ".1";
         d["components"]["runtime"]["files"].push_back(fileJson("bin/qt6core.DLL"));
       }),
       "component runtime lists bin/qt6core.DLL twice"},
      {"no launch", changed([](Json& d) { d.erase("launch"); }), "release manifest is missing \"launch\""},
      {"launch string", changed([](Json& d) { d["launch"] = "x"; }), "manifest launch is not an object"},
      {"executable in component", changed([](Json& d) { d["launch"]["executable"] = "bin/Qt6Core.dll"; }),
       "release manifest launch executable is not part of the release"},
      {"executable case", changed([](Json& d) { d["launch"]["executable"] = "bin/ulvenor.exe"; }),
       "release manifest launch executable is not part of the release"},
      {"missing component", changed([](Json& d) { d["launch"]["args"].push_back("{component:python}/lib"); }),
       "release manifest launch refers to a missing component"},
      {"reference in ignored member", changed([](Json& d) { d["launch"]["note"] = "see {component:gone}"; }),
       "release manifest launch refers to a missing component"},
      {"unclosed reference", changed([](Json& d) { d["launch"]["note"] = "{component:runtime"; }),
       "release manifest launch refers to a missing component"},
      {"icon in component", changed([](Json& d) { d["icon"] = "bin/Qt6Core.dll"; }),
       "release manifest icon is not part of the release"},
      {"member twice", "{\"files\":[]," + fixture().dump().substr(1),
       "release manifest is malformed: member \"files\" appears twice"},
      {"entry member twice", withTextReplaced("\"path\":", "\"path\":\"x\",\"path\":"),
       "release manifest is malformed: member \"path\" appears twice"},
      {"launch member twice", withTextReplaced("\"executable\":\"", "\"executable\":\"x.bat\",\"executable\":\""),
       "release manifest is malformed: member \"executable\" appears twice"},
  };
  for (const auto& c : cases) {
    const std::string message = failureOf([&] { parseReleaseManifest(c.text, "2.4.1", kPlatform); });
    // The rest of this message is the JSON library's own text, so only the part up to its
    // "[json.exception." marker is compared. The string_view makes this a comparison of
    // characters; two const char* would compare addresses.
    if (std::string_view(c.name) == "malformed") {
      EXPECT_EQ(message.rfind(c.message + "[json.exception.", 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.message) << c.name;
    }
  }
}

// A document from a later format raises TooOld, a type callers can tell from an ordinary refusal
// such as the one for schema 0.
TEST(ReleaseManifest, NewerDocumentsNeedANewerInstaller) {
  const std::string newer = changed([](Json& d) { d["schema"] = 3; });
  EXPECT_TRUE(testing::throwsExactly<TooOld>([&] { parseReleaseManifest(newer, "2.4.1", kPlatform); }));
  // The schema number is unchanged here; a file entry whose "object" is the digest of different
  // content is enough to raise TooOld.
  const std::string transformed =
      changed([](Json& d) { d["components"]["runtime"]["files"][0]["object"] = sha256Hex("other"); });
  EXPECT_TRUE(testing::throwsExactly<TooOld>([&] { parseReleaseManifest(transformed, "2.4.1", kPlatform); }));
}

// A record is path, size, digest and a flag, each ended by a newline, and the hash covers all
// records joined in path order.
TEST(ComponentHash, IsTheDigestOfTheSortedRecords) {
  const std::string digest = sha256Hex("abc");
  // The fourth member becomes the flag of the record: true is written as "x", false as "-".
  FileEntry a{"a", 3, digest, true, {}, {}};
  FileEntry b{"a/b", 0, kEmptySha256, false, {}, {}};
  FileEntry upper{"B", 3, digest, false, {}, {}};
  EXPECT_EQ(componentHash({a}), sha256Hex("a\n3\n" + digest + "\nx\n"));
  // The byte order of the paths is "B", "a", "a/b": upper case comes first, and a path precedes
  // longer ones that begin with it.
  const std::string expected = sha256Hex("B\n3\n" + digest + "\n-\n" + "a\n3\n" + digest + "\nx\n" + "a/b\n0\n" +
                                         std::string(kEmptySha256) + "\n-\n");
  // Neither this input order nor the next is sorted, so equal results show that componentHash
  // sorts for itself and that the order of a manifest's file list does not matter.
  EXPECT_EQ(componentHash({b, a, upper}), expected);
  EXPECT_EQ(componentHash({a, upper, b}), expected);
  EXPECT_EQ(componentHash({}), kEmptySha256);
}

}  // namespace
}  // namespace ulvenor::boot
