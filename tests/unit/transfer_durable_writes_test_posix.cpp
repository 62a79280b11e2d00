// Files that are renamed into place must reach the disk before their name
// does. fsync is replaced in this test program by one that notes the path of
// every file it syncs and then syncs it. Cache objects are not synced: only
// the files built from them, which are checked whole.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/cancel_token.h"
#include "engine/version_builder.h"
#include "platform/files.h"
#include "release/digest.h"
#include "tests/unit/test_support.h"
#include "transfer/file_assembly.h"
#include "transfer/object_cache.h"

namespace {

// Guards the list below, since files may be synced from more than one thread.
std::mutex syncedMutex;
std::vector<std::string> syncedPaths;

std::string pathOfDescriptor(int descriptor) {
  char target[4096];
  // Linux shows every open descriptor as a link to its file, under the name the file has at that
  // moment. A later rename does not change a path noted before it, which is how the tests tell a
  // sync before the rename from one after it.
  const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
  const ssize_t length = readlink(link.c_str(), target, sizeof target);
  // readlink adds no terminating zero, so the length it returns is needed. On failure the path is
  // empty and matches no file.
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

// A definition in the program itself is found before the one in the C library, so calls from the
// code under test come here.
extern "C" int fsync(int descriptor) {
  using Fsync = int (*)(int);
  // RTLD_NEXT skips this definition and finds the library's. Calling fsync by name would end up
  // here again without end.
  static const auto real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  {
    const std::lock_guard<std::mutex> lock(syncedMutex);
    // The lock covers only the list and is released before the real sync, which may be slow.
    syncedPaths.push_back(pathOfDescriptor(descriptor));
  }
  return real(descriptor);
}

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

void forgetSynced() {
  const std::lock_guard<std::mutex> lock(syncedMutex);
  syncedPaths.clear();
}

bool wasSynced(const fs::path& path) {
  // The noted paths have their links resolved, so the wanted one must have too. The weak form also
  // accepts a path that is gone, such as a staging directory after its rename.
  const std::string wanted = fs::weakly_canonical(path).string();
  const std::lock_guard<std::mutex> lock(syncedMutex);
  for (const std::string& synced : syncedPaths) {
    if (synced == wanted) return true;
  }
  return false;
}

TEST(DurableWrites, FilesAreSyncedBeforeTheyAreRenamedIntoPlace) {
  testing::TempDir dir;
  const fs::path objects = dir.path() / "cache" / "objects";
  const std::string bytes = "whole file";
  const Chunk chunk{sha256Hex(bytes), bytes.size(), std::nullopt};
  FileEntry entry;
  entry.path = "app.dll";
  entry.size = bytes.size();
  entry.sha256 = chunk.sha256;
  entry.chunks = {chunk};
  testing::writeText(dir.path() / "installed.dll", bytes);
  // An object enters the cache as a partial file that is then committed; both file entries are
  // built from this one object.
  testing::writeText(partialPath(objects, chunk.sha256), bytes);
  commitObject(objects, chunk.sha256);
  FileEntry second = entry;
  second.path = "sub/second.dll";
  const fs::path root = dir.path();
  const fs::path built = root / "versions" / "1.0";
  const fs::path staging = stagingPathFor(built);
  CancelToken cancel;

  struct Case {
    const char* name;
    std::function<void()> write;
    std::vector<fs::path> syncedUnderTheirNames;  // the names the files have while they are synced
  } cases[] = {
      {"assembled file", [&] { assembleFile(entry, dir.path() / "app.dll.ulvenor-repair", objects); },
       {dir.path() / "app.dll.ulvenor-repair"}},
      {"copied program", [&] { copyFile(dir.path() / "installed.dll", dir.path() / "Ulvenor.exe.copy"); },
       {dir.path() / "Ulvenor.exe.copy"}},
      {"files flushed together",
       [&] { flushFilesToDisk({dir.path() / "installed.dll", dir.path() / "app.dll.ulvenor-repair"}); },
       {dir.path() / "installed.dll", dir.path() / "app.dll.ulvenor-repair"}},
      {"every file of a built directory, before the directory takes its name",
       [&] { buildDirectory(root, {entry, second}, built, objects, cancel); },
       {staging / "app.dll", staging / "sub" / "second.dll"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a sync noted in an earlier case could satisfy a later one that flushes the
    // same file.
    forgetSynced();
    c.write();
    for (const fs::path& path : c.syncedUnderTheirNames) EXPECT_TRUE(wasSynced(path)) << path;
  }
  EXPECT_EQ(testing::readText(built / "sub" / "second.dll"), bytes);
}

TEST(DurableWrites, FlushingFilesTogetherNamesOneThatCannotBeOpened) {
  testing::TempDir dir;
  testing::writeText(dir.path() / "here.bin", "bytes");
  const fs::path missing = dir.path() / "missing.bin";
  // The first file can be opened, so the message has to name the second one.
  EXPECT_EQ(testing::failureOf([&] { flushFilesToDisk({dir.path() / "here.bin", missing}); }),
            "cannot write " + missing.string());
}

}  // namespace
}  // namespace ulvenor::boot
