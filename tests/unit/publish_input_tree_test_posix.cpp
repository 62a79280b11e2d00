// POSIX-only: modes, links and special files as Linux release pipelines see them.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "base/error.h"
#include "tests/unit/test_support.h"
#include "tools/publish/file_chunking.h"
#include "tools/publish/input_tree.h"
#include "tools/publish/object_store.h"

namespace ulvenor::boot::publish {
namespace {
namespace fs = std::filesystem;
using boot::testing::TempDir;
using boot::testing::failureOf;
using boot::testing::readText;
using boot::testing::writeText;

// Turns the scan's outcome into text that a test can compare. Only Error is caught, so any other
// exception leaves the helper and fails the test by itself. A scan that succeeds gives "(no
// failure)", which equals none of the expected messages, so input that is wrongly accepted shows
// up as a mismatch.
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
  // perm_options::add keeps the bits the file already has and sets the owner's execute bit alone,
  // so that single bit has to be enough.
  fs::permissions(dir.path() / "app" / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  auto files = scanInputTree(dir.path() / "app", "application");
  ASSERT_EQ(files.size(), 2u);
  // Results come in path order, not in the order of writing, so "data" stands before "run.sh".
  EXPECT_FALSE(files[0].executable);  // data
  EXPECT_TRUE(files[1].executable);   // run.sh
}

TEST(PublishInputTreePosix, LinksInsideTheFolderAreFollowed) {
  TempDir dir;
  writeText(dir.path() / "app" / "real" / "file", "content");
  // A relative target is resolved from the folder that holds the link, here app, and not from the
  // working directory.
  fs::create_symlink("real/file", dir.path() / "app" / "alias");
  fs::create_directory_symlink("real", dir.path() / "app" / "linked");
  auto files = scanInputTree(dir.path() / "app", "application");
  // One real file is listed three times: through the file link, through the linked folder and
  // under its own path. The linked folder itself gets no entry.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, "alias");
  // Seven bytes is the length of "content". The link's own size would be 9, the length of the text
  // "real/file", so this shows that the target was measured.
  EXPECT_EQ(files[0].size, 7u);
  EXPECT_EQ(files[1].path, "linked/file");
  EXPECT_EQ(files[2].path, "real/file");
}

// Each link resolves to the end of its chain, and the file is read from there.
TEST(PublishInputTreePosix, ALinkStandsForWhatItFinallyNames) {
  // One way of making app/entry. make receives the application folder, which already holds
  // real/file, and may add helper links beside the entry.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* resolvesTo;  // relative to the folder
  };
  const Case cases[] = {
      {"relative link to a file", [](const fs::path& app) { fs::create_symlink("real/file", app / "entry"); },
       "real/file"},
      {"absolute link to a file", [](const fs::path& app) { fs::create_symlink(app / "real" / "file", app / "entry"); },
       "real/file"},
      {"link to a link to a file",
       [](const fs::path& app) {
         // The target "file" is looked up in real, where hop lies, so the chain runs entry,
         // real/hop, real/file.
         fs::create_symlink("file", app / "real" / "hop");
         fs::create_symlink("real/hop", app / "entry");
       },
       "real/file"},
      {"link through a linked folder",
       [](const fs::path& app) {
         fs::create_directory_symlink("real", app / "folder");
         // The path enters real through the linked folder, climbs back to app with "..", and then
         // goes down to real/file.
         fs::create_symlink("folder/../real/file", app / "entry");
       },
       "real/file"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path app = dir.path() / "app";
    writeText(app / "real" / "file", "content");
    c.make(app);
    const auto files = scanInputTree(app, "application");
    // The entry is looked up by name because helper links such as real/hop and folder add results
    // of their own, so its position differs from case to case.
    const auto entry = std::find_if(files.begin(), files.end(), [](const InputFile& f) { return f.path == "entry"; });
    ASSERT_NE(entry, files.end()) << c.name;
    // canonical also resolves links in the path of the temporary folder itself. Comparing with the
    // plain path would fail on systems where that folder is reached through a link.
    EXPECT_EQ(entry->source, fs::canonical(app / c.resolvesTo)) << c.name;
    EXPECT_EQ(entry->size, 7u) << c.name;
    ObjectStore store(dir.path() / "out");
    // Storing opens and reads the file through the resolved source, so the case also covers the
    // step after the scan.
    EXPECT_EQ(storeFile(*entry, Chunker({256, 1024, 4096}), store).size, 7u) << c.name;
  }
}

// What the scan found is what is read: a file replaced by another, or by a
// link, between the scan and the reading is refused, even at the same size.
TEST(PublishInputTreePosix, AFileReplacedAfterTheScanIsRefused) {
  // One way of swapping the scanned file. file is the path the scan saw, and other is a file
  // outside the application folder.
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& other)> replace;
  };
  const Case cases[] = {
      {"another file renamed over it", [](const fs::path& file, const fs::path& other) { fs::rename(other, file); }},
      {"a link to another file",
       [](const fs::path& file, const fs::path& other) {
         // A link cannot be created under a name that is taken, so the file has to go first.
         fs::remove(file);
         fs::create_symlink(other, file);
       }},
      {"a link to the same file, moved",
       [](const fs::path& file, const fs::path&) {
         // The link ends at the very file that was scanned, with the same content and size.
         // Looking only at what the path finally leads to would find no difference, yet the case
         // must be refused as well.
         const fs::path moved = file.parent_path() / "moved";
         fs::rename(file, moved);
         fs::create_symlink(moved, file);
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir.path() / "app" / "data";
    writeText(file, "public");
    // "secret" and "public" are both six bytes long, so a comparison of sizes cannot tell the
    // files apart.
    writeText(dir.path() / "secret", "secret");
    // The scan must run before replace, because its result holds the state that storeFile later
    // compares with the file on disk.
    const auto files = scanInputTree(dir.path() / "app", "application");
    ASSERT_EQ(files.size(), 1u);
    c.replace(file, dir.path() / "secret");
    ObjectStore store(dir.path() / "out");
    EXPECT_EQ(failureOf([&] { storeFile(files[0], Chunker({256, 1024, 4096}), store); }),
              files[0].source.string() + " changed while it was being published")
        << c.name;
    // The refusal has to come before anything is stored: not even the objects folder may exist, so
    // no byte of the other file reached the output.
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "objects")) << c.name;
  }
}

TEST(PublishInputTreePosix, RefusesWhatCannotBePublished) {
  // One change to an otherwise acceptable folder, and the whole message it must cause. The message
  // is compared in full, so it also fixes which path is reported and how it is written.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* message;
  };
  // Link targets are relative to the folder of the link, so "../secret" made in app names the file
  // beside app. Where a name mixes byte escapes with letters, the literal is split before "eep",
  // because "e" is a hexadecimal digit and would otherwise be read as part of the escape.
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
      {"link to itself",
       [](const fs::path& app) { fs::create_symlink("self", app / "sub" / "self"); },
       "application file \"sub/self\" is a link that cannot be followed: Too many levels of symbolic links"},
      {"absolute link out of the folder",
       [](const fs::path& app) { fs::create_symlink(app.parent_path() / "secret", app / "escape"); },
       "application file \"escape\" is a link that leads outside the folder"},
      {"link into the folder's parent through a sibling name",
       [](const fs::path& app) { fs::create_directory_symlink("../app-other", app / "near"); },
       "application file \"near\" is a link that leads outside the folder"},
      {"loop through two links",
       [](const fs::path& app) {
         // Both links end at app: sub/up directly, and zz by way of sub/up. The message names
         // sub/up because sub comes before zz in path order.
         fs::create_directory_symlink("..", app / "sub" / "up");
         fs::create_directory_symlink("sub/up", app / "zz");
       },
       "application file \"sub/up\" is a link that loops back into its own folder"},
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
         // The two names differ only in their second byte, which lies outside ASCII, so folding
         // the letters A to Z alone would let both pass.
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
    // The folders app and app-other share their first letters. A plain text comparison of path
    // beginnings would take app-other for a part of app. Like secret, it really exists, so links
    // to it are refused for where they lead and not as dangling.
    writeText(dir.path() / "app-other" / "file", "outside");
    writeText(dir.path() / "app" / "readme.txt", "a");
    // This file gives the cases a folder to put links in, and it is the partner for the collisions
    // with "sub" and "sub/keep". readme.txt plays the same part at the top level.
    writeText(dir.path() / "app" / "sub" / "keep", "a");
    c.make(dir.path() / "app");
    EXPECT_EQ(scanFailure(dir.path() / "app"), c.message) << c.name;
  }
}

}  // namespace
}  // namespace ulvenor::boot::publish

#endif  // _WIN32
