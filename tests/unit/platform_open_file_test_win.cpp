// How openFile's streams share their file with other processes on Windows.
#include <windows.h>
#include <io.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "platform/files.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

// Writes straight through the stream's handle at its current file position,
// as a writer does whose position another process's append has overtaken.
void writeAtHandlePosition(std::FILE* file, std::string_view text) {
  // The handle still belongs to the stream and must not be closed here. Writing through it goes
  // past the stream's buffer.
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
}

TEST(OpenFile, AppendingWritesLandAtTheEndWhereverTheHandlePoints) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "bootstrapper.log";
  testing::writeText(path, "line of another process\n");
  FilePtr log = openFile(path, "ab");
  ASSERT_TRUE(log);
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(log.get())));
  // Position 0 is the start of the other process's line, so a write that obeyed the position would
  // overwrite that line.
  ASSERT_NE(SetFilePointer(handle, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  writeAtHandlePosition(log.get(), "line of this process\n");
  // Closes the file before its content is read back.
  log.reset();
  EXPECT_EQ(testing::readText(path), "line of another process\nline of this process\n");
}

// Renaming or deleting a file that is still open works on Windows only if the open handle shares
// delete access, so each mode is tried while its stream is alive.
TEST(OpenFile, OpenFileMayBeRenamedAndDeletedByOthers) {
  testing::TempDir dir;
  for (const char* mode : {"rb", "wb", "ab"}) {
    SCOPED_TRACE(mode);
    const fs::path path = dir.path() / "update-state.json";
    const fs::path moved = dir.path() / "moved.json";
    // Each round needs a new file, since the round before renamed and deleted it.
    testing::writeText(path, "{}");
    FilePtr file = openFile(path, mode);
    ASSERT_TRUE(file);
    EXPECT_TRUE(MoveFileExW(path.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING)) << GetLastError();
    EXPECT_TRUE(DeleteFileW(moved.c_str())) << GetLastError();
  }
}

TEST(OpenFile, ModesBehaveAsTheirCNames) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "file.txt";
  EXPECT_FALSE(openFile(path, "rb")) << "reading needs an existing file";
  {
    FilePtr created = openFile(path, "wb");
    ASSERT_TRUE(created);
    std::fputs("first", created.get());
  }
  {
    FilePtr appended = openFile(path, "ab");
    ASSERT_TRUE(appended);
    std::fputs(" second", appended.get());
  }
  {
    FilePtr read = openFile(path, "rb");
    ASSERT_TRUE(read);
    // Zero-filled and read one byte short of its size, so the text stays terminated for the string
    // comparison.
    char text[32] = {};
    // 5 bytes of "first" and 7 of " second" make 12, which shows that appending kept the earlier
    // content.
    EXPECT_EQ(std::fread(text, 1, sizeof text - 1, read.get()), 12u);
    EXPECT_STREQ(text, "first second");
  }
  {
    FilePtr truncated = openFile(path, "w+b");
    ASSERT_TRUE(truncated);
    std::fputs("x", truncated.get());
    // C requires a repositioning or a flush between writing and reading on the same stream.
    std::rewind(truncated.get());
    EXPECT_EQ(std::fgetc(truncated.get()), 'x');
  }
  // "x" alone remains, so opening with "w+b" emptied the file.
  EXPECT_EQ(testing::readText(path), "x");
}

}  // namespace
}  // namespace ulvenor::boot
