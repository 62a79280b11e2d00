// Text conversions. Text is UTF-8 inside the system and becomes the
// platform's native form only at calls to the operating system; error codes
// become the system's words.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace ulvenor::boot {

#ifdef _WIN32
// Conversions with the system's UTF-8 code page; invalid sequences become the
// replacement character, empty input gives empty output.
std::wstring toWide(std::string_view utf8);
std::string toUtf8(std::wstring_view utf16);
// The system's message for a Windows error code, without trailing CR, LF and
// full stops; "error " + code when the system has no text.
std::string systemErrorText(unsigned long code);
#endif

// The system's text for the error code of a failed file or system call, as
// systemErrorText gives it for a Windows error code.
std::string errorCodeText(const std::error_code& code);

// A path from UTF-8 text (never the active code page), and back.
std::filesystem::path pathFromUtf8(std::string_view utf8);
std::string pathToUtf8(const std::filesystem::path& path);

}  // namespace ulvenor::boot
