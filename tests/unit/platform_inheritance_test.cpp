// Started processes get the standard handles chosen for them and nothing else
// of this process: not its own files, not another inheritable handle.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/unit/test_support.h"

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <sys/stat.h>
#endif

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
std::optional<BY_HANDLE_FILE_INFORMATION> identityOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return info;
}

bool holdsFile(long long number, const fs::path& path) {
  HANDLE byPath = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (byPath == INVALID_HANDLE_VALUE) return false;
  auto expected = identityOf(byPath);
  CloseHandle(byPath);
  auto held = identityOf(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(number)));
  return expected && held && expected->dwVolumeSerialNumber == held->dwVolumeSerialNumber &&
         expected->nFileIndexHigh == held->nFileIndexHigh && expected->nFileIndexLow == held->nFileIndexLow;
}

long long numberOf(std::FILE* file) { return static_cast<long long>(_get_osfhandle(_fileno(file))); }
#else
bool holdsFile(long long number, const fs::path& path) {
  struct stat expected, held;
  if (stat(path.c_str(), &expected) != 0 || fstat(static_cast<int>(number), &held) != 0) return false;
  return expected.st_dev == held.st_dev && expected.st_ino == held.st_ino;
}

long long numberOf(std::FILE* file) { return fileno(file); }
#endif

// args: a handle (elsewhere a file descriptor) as a decimal number, a path.
// Exits 1 when that handle is open in this process on that file, else 0.
ULVENOR_TEST_CHILD(holds_file) { return holdsFile(std::stoll(args.at(0)), pathFromUtf8(args.at(1))) ? 1 : 0; }

// Whether a child started with an output file (so that handles are passed on
// at all) holds `number` open on `path`.
bool childHoldsFile(long long number, const fs::path& path, const fs::path& outputFile) {
  ProcessSpec spec;
  spec.args = {"--child", "holds_file", std::to_string(number), pathToUtf8(path)};
  spec.outputFile = outputFile;
  ProcessHandle child = startProcess(ownExecutablePath(), spec);
  std::optional<std::uint32_t> code = waitForExit(child, 60000);
  EXPECT_TRUE(code.has_value() && *code <= 1) << "child failed";
  return code == 1u;
}

TEST(OpenFile, StartedProcessesDoNotInheritTheFile) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "own.log";
  for (const char* mode : {"rb", "wb", "ab", "w+b"}) {
    SCOPED_TRACE(mode);
    testing::writeText(path, "content");
    FilePtr file = openFile(path, mode);
    ASSERT_TRUE(file);
    EXPECT_FALSE(childHoldsFile(numberOf(file.get()), path, dir.path() / "child.out"));
  }
}

#ifdef _WIN32
TEST(StartProcess, AnotherInheritableHandleStaysOutOfTheChild) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "inheritable.txt";
  testing::writeText(path, "content");
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(childHoldsFile(reinterpret_cast<std::intptr_t>(handle), path, dir.path() / "child.out"));
  CloseHandle(handle);
}
#endif

}  // namespace
}  // namespace ulvenor::boot
