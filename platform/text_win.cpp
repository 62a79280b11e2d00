#include "platform/text.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <optional>
#include <shellapi.h>

#include "platform/scoped_handle_win.h"

namespace ulvenor::boot {

bool attachedToConsole = false;

std::wstring toWide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring result(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), result.data(), length);
  return result;
}

std::string toUtf8(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int length = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                   nullptr, nullptr);
  std::string result(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), result.data(), length,
                      nullptr, nullptr);
  return result;
}

std::string systemErrorText(unsigned long code) {
  LocalMemory<wchar_t> buffer;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(buffer.receive()), 0, nullptr);
  std::string text;
  if (length != 0 && buffer) text = toUtf8(std::wstring_view(buffer.get(), length));
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == '.')) text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

std::string errorCodeText(const std::error_code& code) {
  if (code.category() == std::system_category()) return systemErrorText(static_cast<unsigned long>(code.value()));
  return code.message();
}

std::filesystem::path pathFromUtf8(std::string_view utf8) { return std::filesystem::path(toWide(utf8)); }

std::string pathToUtf8(const std::filesystem::path& path) { return toUtf8(path.native()); }

std::vector<std::string> splitCommandLine() {
  std::vector<std::string> args;
  int count = 0;
  LocalMemory<wchar_t*> argv(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!argv) return args;
  for (int i = 1; i < count; ++i) args.push_back(toUtf8(argv.get()[i]));
  return args;
}

std::filesystem::path ownExecutablePath() {
  std::wstring buffer(260, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool hasConsole() {
  if (attachedToConsole) return true;
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  return error != nullptr && error != INVALID_HANDLE_VALUE && GetFileType(error) == FILE_TYPE_CHAR;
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

}  // namespace ulvenor::boot
