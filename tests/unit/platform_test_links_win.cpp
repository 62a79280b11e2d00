/*
 * Makes directory links for tests with the Win32 API and reports success only once the new path
 * carries the reparse attribute. A symbolic link takes a single call. A junction is built in
 * steps: an empty directory is created, opened and turned into a mount point by a control code.
 * When opening or setting fails, the directory is removed again, so a failed attempt does not
 * leave an ordinary folder in the link's place.
 */
#include "tests/unit/platform_test_links_win.h"

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>

namespace ulvenor::boot::testing {
namespace {

namespace fs = std::filesystem;

// The mount-point layout of the reparse buffer, which the SDK headers leave to
// the driver kit.
struct MountPointReparseBuffer {
  ULONG tag;
  USHORT dataLength;
  USHORT reserved;
  USHORT substituteOffset;
  USHORT substituteLength;
  USHORT printOffset;
  USHORT printLength;
  WCHAR paths[1];
};

}  // namespace

bool isReparsePoint(const fs::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool createDirectorySymbolicLink(const fs::path& link, const fs::path& target) {
  return CreateSymbolicLinkW(link.c_str(), target.c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
         isReparsePoint(link);
}

bool createJunction(const fs::path& link, const fs::path& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  // A directory can only be opened with backup semantics, and the reparse flag opens the link
  // itself instead of following it.
  HANDLE directory = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (directory == INVALID_HANDLE_VALUE) {
    RemoveDirectoryW(link.c_str());
    return false;
  }
  const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
  const USHORT substituteBytes = static_cast<USHORT>(substitute.size() * sizeof(WCHAR));
  // The zero fill already supplies both terminators and the empty print name.
  std::vector<char> buffer(sizeof(MountPointReparseBuffer) + substituteBytes + 2 * sizeof(WCHAR), 0);
  auto* data = reinterpret_cast<MountPointReparseBuffer*>(buffer.data());
  data->tag = IO_REPARSE_TAG_MOUNT_POINT;
  data->substituteLength = substituteBytes;
  data->printOffset = static_cast<USHORT>(substituteBytes + sizeof(WCHAR));
  std::memcpy(data->paths, substitute.data(), substituteBytes);
  // Counts what follows the 8-byte header: four name fields, the path and two terminators. A
  // 10-character path gives 8 + 20 + 4 = 32, and the call passes 40.
  data->dataLength = static_cast<USHORT>(8 + substituteBytes + 2 * sizeof(WCHAR));
  DWORD returned = 0;
  BOOL set = DeviceIoControl(directory, FSCTL_SET_REPARSE_POINT, data, data->dataLength + 8u, nullptr, 0,
                             &returned, nullptr);
  CloseHandle(directory);
  if (!set) RemoveDirectoryW(link.c_str());
  return set && isReparsePoint(link);
}

}  // namespace ulvenor::boot::testing
