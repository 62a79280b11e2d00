/*
 * Checks on Windows that removeTree deletes directory links without touching what they lead to,
 * and that entryKind reports junctions as links. The helpers make a symbolic link through the
 * Win32 call and a junction by writing a reparse buffer onto an empty directory. Both confirm the
 * result through isReparsePoint, and the tests skip or shorten themselves according to what the
 * helpers return.
 */
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/files.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

// GetFileAttributesW describes the link itself, not its target. INVALID_FILE_ATTRIBUTES has all
// bits set, so without the first comparison a missing path would pass the flag test.
bool isReparsePoint(const fs::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The call's own success is not enough: the entry must also carry the reparse attribute.
bool createDirectorySymbolicLink(const fs::path& link, const fs::path& target) {
  return CreateSymbolicLinkW(link.c_str(), target.c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
         isReparsePoint(link);
}

// The mount-point layout of the reparse buffer, which the SDK headers leave to
// the driver kit.
struct MountPointReparseBuffer {
  ULONG tag;
  // Counts the bytes after the reserved field, so the 8 bytes of tag, dataLength and reserved are
  // left out.
  USHORT dataLength;
  USHORT reserved;
  // Offsets and lengths are in bytes, and the offsets are measured from the start of paths.
  USHORT substituteOffset;
  USHORT substituteLength;
  USHORT printOffset;
  USHORT printLength;
  WCHAR paths[1];
};

bool createJunction(const fs::path& link, const fs::path& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  // Backup semantics are needed to open a directory at all, and the reparse flag opens the entry
  // itself rather than following it.
  HANDLE directory = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (directory == INVALID_HANDLE_VALUE) return false;
  // A junction stores an absolute path in the NT namespace, hence the prefix and fs::absolute.
  const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
  const USHORT substituteBytes = static_cast<USHORT>(substitute.size() * sizeof(WCHAR));
  // For the target C:\t the substitute has 8 characters, so substituteBytes is 16. The print name
  // starts at 18, after the terminator, and stays empty. dataLength is 8 + 16 + 4 = 28 and the
  // call below passes 36 bytes. The zero fill supplies both terminators and the fields not set
  // here.
  std::vector<char> buffer(sizeof(MountPointReparseBuffer) + substituteBytes + 2 * sizeof(WCHAR), 0);
  auto* data = reinterpret_cast<MountPointReparseBuffer*>(buffer.data());
  data->tag = IO_REPARSE_TAG_MOUNT_POINT;
  data->substituteLength = substituteBytes;
  data->printOffset = static_cast<USHORT>(substituteBytes + sizeof(WCHAR));
  std::memcpy(data->paths, substitute.data(), substituteBytes);
  data->dataLength = static_cast<USHORT>(8 + substituteBytes + 2 * sizeof(WCHAR));
  DWORD returned = 0;
  BOOL set = DeviceIoControl(directory, FSCTL_SET_REPARSE_POINT, data, data->dataLength + 8u, nullptr, 0,
                             &returned, nullptr);
  // The handle was opened without sharing, so it must be closed before the directory can be
  // removed.
  CloseHandle(directory);
  if (!set) RemoveDirectoryW(link.c_str());
  return set && isReparsePoint(link);
}

TEST(RemoveTreeLinks, DirectoryLinksAreRemovedNotFollowed) {
  testing::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  testing::writeText(outside / "precious.txt", "keep me");
  const fs::path tree = dir.path() / "tree";
  testing::writeText(tree / "own.txt", "mine");

  std::vector<fs::path> links;
  if (createDirectorySymbolicLink(tree / "symbolic", outside)) links.push_back(tree / "symbolic");
  if (createJunction(tree / "junction", outside)) links.push_back(tree / "junction");
  // Wine reports success for symbolic links without creating one and has no junctions.
  if (links.empty()) GTEST_SKIP() << "this system creates neither directory symbolic links nor junctions";
  // Reading through the link shows that it works before its removal is judged.
  ASSERT_TRUE(fs::exists(links.front() / "precious.txt"));

  const fs::path topLink = dir.path() / "top-link";
  if (createJunction(topLink, outside) || createDirectorySymbolicLink(topLink, outside)) {
    EXPECT_TRUE(removeTree(topLink));
    EXPECT_EQ(GetFileAttributesW(topLink.c_str()), INVALID_FILE_ATTRIBUTES);
  }
  EXPECT_TRUE(removeTree(tree));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(testing::readText(outside / "precious.txt"), "keep me");
}

TEST(EntryKind, JunctionsAreLinks) {
  testing::TempDir dir;
  testing::writeText(dir.path() / "file", "x");
  fs::create_directory(dir.path() / "directory");
  EXPECT_EQ(entryKind(dir.path() / "file"), EntryKind::File);
  EXPECT_EQ(entryKind(dir.path() / "directory"), EntryKind::Directory);
  EXPECT_EQ(entryKind(dir.path() / "missing"), EntryKind::Missing);
  if (!createJunction(dir.path() / "junction", dir.path() / "directory")) {
    GTEST_SKIP() << "this system cannot create junctions";
  }
  EXPECT_EQ(entryKind(dir.path() / "junction"), EntryKind::Link);
}

}  // namespace
}  // namespace ulvenor::boot
