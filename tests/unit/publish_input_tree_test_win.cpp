// Junctions inside the application folder. Wine cannot make them, so there
// these tests report themselves skipped.
#include <gtest/gtest.h>

#include "tests/unit/platform_test_links_win.h"
#include "tests/unit/test_support.h"
#include "tools/publish/input_tree.h"

namespace ulvenor::boot::publish {
namespace {
namespace fs = std::filesystem;
using boot::testing::TempDir;
using boot::testing::createJunction;
using boot::testing::failureOf;
using boot::testing::writeText;

TEST(PublishInputTreeWin, JunctionsAreResolvedAndJudgedByWhereTheyLead) {
  struct Case {
    const char* name;
    const char* junction;  // inside the folder
    const char* target;    // relative to the temporary folder
    const char* message;   // empty: published
  };
  const Case cases[] = {
      {"junction to a folder inside", "linked", "app/real", ""},
      {"junction out of the folder", "escape", "outside",
       "application file \"escape\" is a link that leads outside the folder"},
      {"junction back to the folder", "real/back", "app",
       "application file \"real/back\" is a link that loops back into its own folder"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path app = dir.path() / "app";
    writeText(app / "real" / "file", "content");
    writeText(dir.path() / "outside" / "private", "secret");
    if (!createJunction(app / c.junction, dir.path() / c.target)) {
      GTEST_SKIP() << "this system cannot create junctions (Wine has none), so junction resolution is untested here";
    }
    if (*c.message) {
      EXPECT_EQ(failureOf([&] { scanInputTree(app, "application"); }), c.message) << c.name;
      continue;
    }
    const auto files = scanInputTree(app, "application");
    ASSERT_EQ(files.size(), 2u) << c.name;
    EXPECT_EQ(files[0].path, "linked/file") << c.name;
    EXPECT_EQ(files[0].identity, files[1].identity) << c.name;  // read from the one file it names
  }
}

}  // namespace
}  // namespace ulvenor::boot::publish
