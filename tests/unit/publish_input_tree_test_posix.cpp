// POSIX-only: modes, links and special files as Linux release pipelines see them.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "base/error.h"
#include "tests/unit/test_support.h"
#include "tools/publish/input_tree.h"

namespace ulvenor::boot::publish {
namespace {
namespace fs = std::filesystem;
using boot::testing::TempDir;
using boot::testing::writeText;

std::string scanFailure(const fs::path& root) {
  try {
    scanInputTree(root, "application");
  } catch (const Error& error) {
    return error.what();
  }
  return "(no failure)";
}

TEST(PublishInputTreePosix, ExecutableBitMarksAFileExecutable) {
  TempDir dir;
  writeText(dir.path() / "app" / "run.sh", "#!/bin/sh\n");
  writeText(dir.path() / "app" / "data", "d");
  fs::permissions(dir.path() / "app" / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  auto files = scanInputTree(dir.path() / "app", "application");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_FALSE(files[0].executable);  // data
  EXPECT_TRUE(files[1].executable);   // run.sh
}

TEST(PublishInputTreePosix, LinksInsideTheFolderAreFollowed) {
  TempDir dir;
  writeText(dir.path() / "app" / "real" / "file", "content");
  fs::create_symlink("real/file", dir.path() / "app" / "alias");
  fs::create_directory_symlink("real", dir.path() / "app" / "linked");
  auto files = scanInputTree(dir.path() / "app", "application");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, "alias");
  EXPECT_EQ(files[0].size, 7u);
  EXPECT_EQ(files[1].path, "linked/file");
  EXPECT_EQ(files[2].path, "real/file");
}

TEST(PublishInputTreePosix, RefusesWhatCannotBePublished) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* message;
  };
  const Case cases[] = {
      {"link out of the folder",
       [](const fs::path& app) { fs::create_symlink("../secret", app / "escape"); },
       "application file \"escape\" is a link that leads outside the folder"},
      {"link out through a directory",
       [](const fs::path& app) { fs::create_directory_symlink("..", app / "up"); },
       "application file \"up\" is a link that leads outside the folder"},
      {"dangling link",
       [](const fs::path& app) { fs::create_symlink("missing", app / "gone"); },
       "application file \"gone\" is a link to something that does not exist"},
      {"loop",
       [](const fs::path& app) { fs::create_directory_symlink("..", app / "sub" / "back"); },
       "application file \"sub/back\" is a link that loops back into its own folder"},
      {"case collision",
       [](const fs::path& app) { writeText(app / "Readme.txt", "b"); },
       "application file \"readme.txt\" differs from \"Readme.txt\" only in letter case"},
      {"file and folder colliding in case",
       [](const fs::path& app) { writeText(app / "SUB", "b"); },
       "application file \"SUB\" differs from \"sub\" only in letter case"},
      {"case collision outside ASCII",
       [](const fs::path& app) {
         writeText(app / "\xc3\x84.txt", "b");
         writeText(app / "\xc3\xa4.txt", "c");
       },
       "application file \"\xc3\xa4.txt\" differs from \"\xc3\x84.txt\" only in letter case"},
      {"Kelvin sign and k",
       [](const fs::path& app) { writeText(app / "sub" / "\xe2\x84\xaa" "eep", "b"); },
       "application file \"sub/\xe2\x84\xaa" "eep\" differs from \"sub/keep\" only in letter case"},
      {"reserved device name",
       [](const fs::path& app) { writeText(app / "sub" / "con.txt", "b"); },
       "application file \"sub/con.txt\" has a name that cannot be published"},
      {"device name with a superscript digit",
       [](const fs::path& app) { writeText(app / "COM\xc2\xb9", "b"); },
       "application file \"COM\xc2\xb9\" has a name that cannot be published"},
      {"device stem ending in a space",
       [](const fs::path& app) { writeText(app / "CON .txt", "b"); },
       "application file \"CON .txt\" has a name that cannot be published"},
      {"console device",
       [](const fs::path& app) { writeText(app / "conout$", "b"); },
       "application file \"conout$\" has a name that cannot be published"},
      {"trailing dot",
       [](const fs::path& app) { writeText(app / "name.", "b"); },
       "application file \"name.\" has a name that cannot be published"},
      {"backslash",
       [](const fs::path& app) { writeText(app / "a\\b", "b"); },
       "application file \"a\\b\" has a name that cannot be published"},
      {"fifo",
       [](const fs::path& app) { ASSERT_EQ(mkfifo((app / "pipe").c_str(), 0600), 0); },
       "application file \"pipe\" is not a regular file"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeText(dir.path() / "secret", "outside");
    writeText(dir.path() / "app" / "readme.txt", "a");
    writeText(dir.path() / "app" / "sub" / "keep", "a");
    c.make(dir.path() / "app");
    EXPECT_EQ(scanFailure(dir.path() / "app"), c.message) << c.name;
  }
}

}  // namespace
}  // namespace ulvenor::boot::publish

#endif  // _WIN32
