#include "platform/text.h"

#include <unistd.h>

#include <cerrno>

namespace ulvenor::boot {

bool attachedToConsole = false;

std::string errorCodeText(const std::error_code& code) { return code.message(); }

std::filesystem::path pathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::string(utf8));
}

std::string pathToUtf8(const std::filesystem::path& path) { return path.string(); }

std::vector<std::string> splitCommandLine() { return {}; }

std::filesystem::path ownExecutablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

bool hasConsole() { return attachedToConsole || isatty(STDERR_FILENO) == 1; }

FilePtr openFile(const std::filesystem::path& path, const char* mode) {
  // "e": close on exec, so started programs do not inherit this process's files.
  return FilePtr(std::fopen(path.c_str(), (std::string(mode) + "e").c_str()));
}

}  // namespace ulvenor::boot
