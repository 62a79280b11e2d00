/*
 * Converts between UTF-8 and UTF-16 and words Windows error codes. The conversions ask the system
 * for the length first and then fill a string of exactly that size. Paths and system messages go
 * through them, so the active code page plays no part.
 */
#include "platform/text.h"

#include <windows.h>

#include "platform/scoped_handle_win.h"

namespace ulvenor::boot {

std::wstring toWide(std::string_view utf8) {
  // The conversion call treats an input length of zero as an error, so empty text returns early.
  if (utf8.empty()) return {};
  // The explicit input length keeps a terminating NUL out of the count: the two bytes of "é" give
  // a length of 1.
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
  // Other categories number their errors differently, so their values must not be looked up as
  // Windows codes.
  if (code.category() == std::system_category()) return systemErrorText(static_cast<unsigned long>(code.value()));
  return code.message();
}

std::filesystem::path pathFromUtf8(std::string_view utf8) { return std::filesystem::path(toWide(utf8)); }

std::string pathToUtf8(const std::filesystem::path& path) { return toUtf8(path.native()); }

}  // namespace ulvenor::boot
