#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstring>

#include "platform/file_identity.h"
#include "platform/files.h"
#include "platform/scoped_handle_win.h"

namespace ulvenor::boot {
namespace {

// Asks for the id only: GetFileInformationByHandle also asks for the volume's
// information, which Wine answers by reading the disk device.
std::optional<FileIdentity> identityOfHandle(HANDLE file) {
  FILE_ID_INFO info;
  if (!GetFileInformationByHandleEx(file, FileIdInfo, &info, sizeof info)) return std::nullopt;
  FileIdentity identity;
  identity.volume = info.VolumeSerialNumber;
  static_assert(sizeof info.FileId == sizeof identity.id);
  std::memcpy(identity.id.data(), &info.FileId, sizeof info.FileId);
  return identity;
}

// FILE_FLAG_OPEN_REPARSE_POINT opens a junction or symbolic link itself;
// FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened at all.
HANDLE openReparsePointItself(const std::filesystem::path& path, DWORD access) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

std::optional<FileIdentity> identityOf(const std::filesystem::path& path) noexcept {
  UniqueHandle file = adoptHandle(openReparsePointItself(path, 0));
  if (!file) return std::nullopt;
  return identityOfHandle(file.get());
}

FilePtr openUnfollowed(const std::filesystem::path& path, FileIdentity& opened) {
  UniqueHandle file = adoptHandle(openReparsePointItself(path, GENERIC_READ));
  if (!file) return nullptr;
  std::optional<FileIdentity> identity = identityOfHandle(file.get());
  if (!identity) return nullptr;
  int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_RDONLY | _O_BINARY);
  if (descriptor == -1) return nullptr;
  file.release();  // the descriptor owns the handle now
  FilePtr stream(_fdopen(descriptor, "rb"));
  if (!stream) {
    _close(descriptor);  // also closes the handle
    return nullptr;
  }
  opened = *identity;
  return stream;
}

}  // namespace ulvenor::boot
