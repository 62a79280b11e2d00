// The C++ library's weakly_canonical does not follow junctions or directory
// symbolic links here, so a junction inside the install root that points
// elsewhere would pass as inside. The system resolves the existing part.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "platform/path_safety.h"
#include "platform/scoped_handle_win.h"
#include "platform/text.h"

namespace ulvenor::boot {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const fs::path& path, DWORD error) {
  const std::error_code code(static_cast<int>(error), std::system_category());
  throw SystemError("cannot resolve " + pathToUtf8(path) + ": " + errorCodeText(code), code);
}

// "\\?\C:\x" -> "C:\x", "\\?\UNC\server\share" -> "\\server\share".
std::wstring withoutVerbatimPrefix(std::wstring text) {
  constexpr std::wstring_view kUnc = L"\\\\?\\UNC\\";
  constexpr std::wstring_view kVerbatim = L"\\\\?\\";
  if (text.compare(0, kUnc.size(), kUnc) == 0) return L"\\\\" + text.substr(kUnc.size());
  if (text.compare(0, kVerbatim.size(), kVerbatim) == 0) return text.substr(kVerbatim.size());
  return text;
}

// Empty when the path does not exist; other failures raise.
std::optional<fs::path> finalPath(const fs::path& path) {
  UniqueHandle file = adoptHandle(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME) {
      return std::nullopt;
    }
    fail(path, error);
  }
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD length = GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) fail(path, GetLastError());
    if (length < buffer.size()) return fs::path(withoutVerbatimPrefix(std::wstring(buffer.data(), length)));
    buffer.resize(length + 1);
  }
}

}  // namespace

fs::path resolvedPath(const fs::path& path) {
  const fs::path absolute = fs::absolute(path).lexically_normal();
  // Walk up to the longest leading part that exists, remembering the rest.
  fs::path existing = absolute;
  std::vector<fs::path> rest;
  for (;;) {
    if (auto resolved = finalPath(existing)) {
      fs::path result = *resolved;
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) result /= *it;
      return result.lexically_normal();
    }
    if (!existing.has_relative_path()) return absolute;
    rest.push_back(existing.filename());
    existing = existing.parent_path();
  }
}

}  // namespace ulvenor::boot
