/*
 * Pins down the rules that decide which names and paths may be used for writing.
 * isSafePathComponent judges one path element, isSafeName applies a narrower rule, and
 * safeRelativePath splits a text at slashes and throws unless the whole is acceptable.
 * ensureInside works on complete paths and throws when the target lies outside the root. The first
 * two are driven by tables of text and expected answer; the other two are checked by their result
 * or their exact message.
 */
#include "platform/path_safety.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/error.h"
#include "platform/text.h"
#include "tests/unit/release_test_support.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;
using testing::failureOf;

struct ComponentCase {
  // A std::string rather than a char pointer, so that a case can contain a zero byte.
  std::string text;
  bool safe;
};

TEST(PathSafety, ComponentRules) {
  // Device names are refused in any letter case and with any extension: the part before the first
  // dot counts, without its trailing spaces. "CON .txt" is thus read as CON, while "CON x.txt" is
  // not. COM and LPT need exactly one digit, so COM0 is refused and COM10 passes. The length limit
  // is 255 bytes, and bytes that are not valid UTF-8 are accepted.
  const ComponentCase cases[] = {
      {"app.exe", true},
      {"", false},
      {".", false},
      {"..", false},
      {"...x", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"tab\there", false},
      {std::string("nul\0byte", 8), false},
      {"del\x7f", false},
      {"back\\slash", false},
      {"c:", false},
      {"star*", false},
      {"what?", false},
      {"quote\"", false},
      {"less<", false},
      {"more>", false},
      {"pipe|", false},
      {"dot.", false},
      {"space ", false},
      {" leading space", true},
      {"con", false},
      {"CON", false},
      {"con.txt", false},
      {"Aux", false},
      {"prn.a.b", false},
      {"nul", false},
      {"lpt1.log", false},
      {"COM0", false},
      {"com9", false},
      {"COM10", true},
      {"console", true},
      {"nul_", true},
      {"LPTX", true},
      {"CON .txt", false},  // Windows drops the spaces that end a stem
      {"nul  .log", false},
      {"com1 .x", false},
      {"CON x.txt", true},
      {"CONIN$", false},
      {"conout$.log", false},
      {"CONOUT$x", true},
      {"COM\xc2\xb9", false},  // superscript digits count as digits: COM¹ LPT² com³
      {"LPT\xc2\xb2.txt", false},
      {"com\xc2\xb3", false},
      {"COM\xc2\xb4", true},  // not a superscript digit
      {"COM\xc2\xb9\xc2\xb9", true},
      {"\xc3\xa6\xc3\xb8\xc3\xa5.txt", true},  // UTF-8 passes through
      {"\xff", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSafePathComponent(c.text), c.safe) << "component \"" << c.text << "\"";
  }
}

TEST(PathSafety, NameRules) {
  // Narrower than the component rules: at most 64 bytes, no leading dot, no spaces and no bytes
  // outside ASCII. Device names and a trailing dot are refused here as well.
  const ComponentCase cases[] = {
      {"2.4.1-beta+7", true},
      {"_x", true},
      {"stable", true},
      {std::string(64, 'v'), true},
      {std::string(65, 'v'), false},
      {"", false},
      {".hidden", false},
      {"with space", false},
      {"a/b", false},
      {"a\\b", false},
      {"con", false},
      {"1.0.", false},
      {"\xc3\xa6", false},
      {"a~b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSafeName(c.text), c.safe) << "name \"" << c.text << "\"";
  }
}

TEST(PathSafety, RelativePathJoinsComponents) {
  EXPECT_EQ(safeRelativePath("bin/app.exe"), fs::path("bin") / "app.exe");
  EXPECT_EQ(safeRelativePath("app.exe"), fs::path("app.exe"));
  EXPECT_EQ(safeRelativePath("d\xc3\xa6/f"), pathFromUtf8("d\xc3\xa6") / "f");
  EXPECT_FALSE(safeRelativePath("a/b/c").is_absolute());
  EXPECT_FALSE(safeRelativePath("a/b/c").has_root_name());
}

TEST(PathSafety, RelativePathRejections) {
  std::string longest;
  while (longest.size() < 1023) longest += longest.empty() ? "a" : "/a";
  // The text grows from "a" by two bytes a round: 1 + 511 * 2 = 1023, ending in a component.
  ASSERT_EQ(longest.size(), 1023u);
  longest += "b";  // 1024 bytes, last component "ab"
  EXPECT_NO_THROW(safeRelativePath(longest));

  // longest + "c" has 1025 bytes, one over the limit for the whole path. The 256 x's are well
  // below that and fail on the component limit instead.
  const std::string rejected[] = {
      "",  "/bin/app.exe", "bin//app.exe", "bin/", "..", "a/../b", "./a", "C:/x", "a\\b", "con", "dir/nul.txt",
      "name.", "name ", longest + "c", std::string(256, 'x'),
  };
  for (const auto& text : rejected) {
    EXPECT_EQ(failureOf([&] { safeRelativePath(text); }), "unsafe manifest path \"" + text + "\"") << text;
  }
}

TEST(PathSafety, EnsureInsideAcceptsPathsBelowTheRoot) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "Ulvenor";
  fs::create_directories(root);
  // The root counts as being inside itself.
  EXPECT_NO_THROW(ensureInside(root, root));
  EXPECT_NO_THROW(ensureInside(root, root / "versions" / "1.0" / "app.exe"));  // not there yet
  // Joining an empty path adds a trailing separator, which must not change the answer.
  EXPECT_NO_THROW(ensureInside(root / "", root / "a"));
  // The detour through ".." ends at root / "y"; what counts is where the path leads, not whether
  // it contains "..".
  EXPECT_NO_THROW(ensureInside(root, root / "x" / ".." / "y"));
}

TEST(PathSafety, EnsureInsideRejectsEscapes) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "Ulvenor";
  fs::create_directories(root);
  fs::create_directories(dir.path() / "Ulvenor2");
  // Comparing plain strings would accept Ulvenor2, because its path begins with the root's text;
  // whole components have to match. The fourth path climbs two levels from "versions" and so lands
  // beside the root.
  const fs::path outside[] = {
      root / ".." / "evil.dll",
      dir.path() / "Ulvenor2" / "app.exe",  // shares the root's name as a prefix
      dir.path() / "Ulvenor2",
      root / "versions" / ".." / ".." / "evil.dll",
      dir.path(),
  };
  for (const auto& target : outside) {
    // The message shows the target as the caller gave it, with any ".." still in it.
    EXPECT_EQ(failureOf([&] { ensureInside(root, target); }),
              "refusing to write outside the install directory: " + pathToUtf8(target));
  }
}

}  // namespace
}  // namespace ulvenor::boot
