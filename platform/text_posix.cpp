/*
 * Hands UTF-8 text to and from paths byte for byte, because narrow strings are the native path
 * form here.
 */
#include "platform/text.h"

namespace ulvenor::boot {

std::string errorCodeText(const std::error_code& code) { return code.message(); }

std::filesystem::path pathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::string(utf8));
}

std::string pathToUtf8(const std::filesystem::path& path) { return path.string(); }

}  // namespace ulvenor::boot
