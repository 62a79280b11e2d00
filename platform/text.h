// Text, argument and console primitives. Text is UTF-8 inside the system and
// becomes the platform's native form only at calls to the operating system.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// The process's command line split by the system's rules, without the program
// name; empty when it cannot be split.
std::vector<std::string> splitCommandLine();

// Full path of the running executable.
std::filesystem::path ownExecutablePath();

// Set once by the entry point, before any other thread exists, when it
// attached to the parent's console.
extern bool attachedToConsole;
// True when attached or when standard error is a character device.
bool hasConsole();

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;
// A buffered stream opened through the native (wide on Windows) path; null on
// failure. Modes "r", "w" and "a", each with optional "+" and "b". Started
// processes do not inherit it; other processes may rename, replace or delete
// the file while it is open; in the "a" modes every write lands whole at the
// end of the file, also when another process appends to it meanwhile.
FilePtr openFile(const std::filesystem::path& path, const char* mode);

}  // namespace ulvenor::boot
