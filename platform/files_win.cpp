#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/files.h"
#include "platform/scoped_handle_win.h"
#include "platform/text.h"

namespace ulvenor::boot {

namespace {

std::error_code lastError() {
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

[[noreturn]] void failMove(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::error_code code = lastError();
  throw SystemError("cannot move " + pathToUtf8(from) + " to " + pathToUtf8(to) + ": " + errorCodeText(code), code);
}

bool isMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// A directory can refuse removal for a moment while a deleted child is still
// held open by another process (a scanner, the indexer).
bool removeDirectoryWithRetries(const std::wstring& path) {
  for (int attempt = 0;; ++attempt) {
    if (RemoveDirectoryW(path.c_str())) return true;
    DWORD error = GetLastError();
    if (isMissing(error)) return true;
    bool transient =
        error == ERROR_DIR_NOT_EMPTY || error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
    if (!transient || attempt == 10) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * (attempt + 1)));
  }
}

bool removeEntry(const std::wstring& path, DWORD attributes);

bool removeChildren(const std::wstring& directory) {
  WIN32_FIND_DATAW found;
  FindHandle search(FindFirstFileExW((directory + L"\\*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0));
  if (!search) return isMissing(GetLastError());
  bool removed = true;
  do {
    std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    removed = removeEntry(directory + L"\\" + found.cFileName, found.dwFileAttributes) && removed;
  } while (FindNextFileW(search.get(), &found));
  return removed;
}

// A directory that is a reparse point (junction, directory symbolic link) is
// removed as a link: walking it would delete whatever it points at.
bool removeEntry(const std::wstring& path, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    bool childrenRemoved = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) || removeChildren(path);
    return removeDirectoryWithRetries(path) && childrenRemoved;
  }
  return DeleteFileW(path.c_str()) || isMissing(GetLastError());
}

}  // namespace

bool seekTo(std::FILE* file, std::uint64_t offset) {
  return _fseeki64(file, static_cast<long long>(offset), SEEK_SET) == 0;
}

bool flushToDisk(std::FILE* file) {
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  return handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle);
}

std::optional<std::uint64_t> regularFileSize(std::FILE* file) noexcept {
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  FILE_STANDARD_INFO info;
  if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK ||
      !GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info) || info.Directory) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.EndOfFile.QuadPart);
}

void renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
    failMove(from, to);
  }
}

bool removeTree(const std::filesystem::path& path) noexcept {
  try {
    std::wstring native = path.native();
    while (native.size() > 3 && (native.back() == L'\\' || native.back() == L'/')) native.pop_back();
    DWORD attributes = GetFileAttributesW(native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return isMissing(GetLastError());
    return removeEntry(native, attributes);
  } catch (...) {
    return false;
  }
}

namespace {

// The volume serial number and file id of the object at path. Asks the file
// system for the id only: GetFileInformationByHandle also asks for the
// volume's information, which Wine answers by reading the disk device and
// complaining on the console when it may not.
std::optional<FILE_ID_INFO> fileIdentity(const std::filesystem::path& path) {
  // Opening with no access right still allows reading the identity and does
  // not conflict with a running program's image or other sharing modes.
  UniqueHandle file = adoptHandle(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return std::nullopt;
  FILE_ID_INFO info;
  if (!GetFileInformationByHandleEx(file.get(), FileIdInfo, &info, sizeof info)) return std::nullopt;
  return info;
}

}  // namespace

bool sameFile(const std::filesystem::path& first, const std::filesystem::path& second) noexcept {
  auto a = fileIdentity(first);
  auto b = fileIdentity(second);
  return a && b && a->VolumeSerialNumber == b->VolumeSerialNumber &&
         std::memcmp(&a->FileId, &b->FileId, sizeof a->FileId) == 0;
}

namespace {

// How the system opens a file for one of the C modes "r", "w" and "a", each
// optionally with "+" and "b".
struct NativeOpen {
  DWORD access;
  DWORD disposition;
  int runtimeFlags;
};

std::optional<NativeOpen> nativeOpenFor(std::string_view mode) {
  if (mode.empty()) return std::nullopt;
  const bool update = mode.find('+') != std::string_view::npos;
  const int translation = mode.find('b') != std::string_view::npos ? _O_BINARY : _O_TEXT;
  switch (mode.front()) {
    case 'r':
      return NativeOpen{GENERIC_READ | (update ? GENERIC_WRITE : 0u), OPEN_EXISTING,
                        (update ? _O_RDWR : _O_RDONLY) | translation};
    case 'w':
      return NativeOpen{GENERIC_WRITE | (update ? GENERIC_READ : 0u), CREATE_ALWAYS,
                        (update ? _O_RDWR : _O_WRONLY) | translation};
    case 'a':
      // Append-only access: the system puts every write at the end of the
      // file as it is then, so writers in other processes never overwrite
      // each other (the runtime's own append mode seeks first, then writes).
      return NativeOpen{FILE_APPEND_DATA | (update ? GENERIC_READ : 0u), OPEN_ALWAYS,
                        (update ? _O_RDWR : _O_WRONLY) | _O_APPEND | translation};
    default:
      return std::nullopt;
  }
}

}  // namespace

// Opened through the system rather than the runtime's fopen: the handle is not
// inherited by child processes (the runtime's is), and other processes may
// rename or replace the file while it is open here.
FilePtr openFile(const std::filesystem::path& path, const char* mode) {
  std::optional<NativeOpen> native = nativeOpenFor(mode);
  if (!native) return nullptr;
  HANDLE handle = CreateFileW(path.c_str(), native->access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, native->disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), native->runtimeFlags);
  if (descriptor == -1) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(descriptor, mode);
  if (file == nullptr) _close(descriptor);  // also closes the handle
  return FilePtr(file);
}

// The standard library here reports junctions as plain directories, so the
// attributes are read directly. Every reparse point counts as a link: walking
// one can lead anywhere on the system.
EntryKind entryKind(const std::filesystem::path& path) noexcept {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::Missing;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Directory;
  return EntryKind::File;
}

void moveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to, bool writeThrough) {
  DWORD flags = MOVEFILE_REPLACE_EXISTING;
  if (writeThrough) flags |= MOVEFILE_WRITE_THROUGH;
  if (!MoveFileExW(from.c_str(), to.c_str(), flags)) {
    failMove(from, to);
  }
}

namespace {

[[noreturn]] void failWith(const std::string& what) {
  throw Error(what + ": " + systemErrorText(GetLastError()));
}

// "D:P(A;;FA;;;<user SID>)": full access for the current user, nothing inherited.
std::wstring ownerOnlySddl() {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive())) failWith("cannot open the process token");
  DWORD needed = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), needed, &needed)) {
    failWith("cannot read the current user");
  }
  LocalMemory<wchar_t> sid;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, sid.receive())) {
    failWith("cannot read the current user");
  }
  return L"D:P(A;;FA;;;" + std::wstring(sid.get()) + L")";
}

void writeNewFile(const std::filesystem::path& path, const std::string& bytes, SECURITY_ATTRIBUTES* attributes) {
  UniqueHandle file = adoptHandle(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) failWith("cannot create " + pathToUtf8(path));
  DWORD written = 0;
  if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size() || !FlushFileBuffers(file.get())) {
    failWith("cannot write " + pathToUtf8(path));
  }
}

}  // namespace

bool hasExecutableMode(std::filesystem::perms) { return false; }

void writePublicFile(const std::filesystem::path& path, const std::string& bytes) {
  writeNewFile(path, bytes, nullptr);
}

bool isReadableByOthers(const std::filesystem::path&) { return false; }

void writeOwnerOnlyFile(const std::filesystem::path& path, const std::string& bytes) {
  LocalMemory<void> descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(ownerOnlySddl().c_str(), SDDL_REVISION_1,
                                                            descriptor.receive(), nullptr)) {
    failWith("cannot build the key file's access list");
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.get(), FALSE};
  writeNewFile(path, bytes, &attributes);
}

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
