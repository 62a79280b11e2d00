/*
 * Copies the process environment into a map and finds names in it regardless of ASCII case, so a
 * lookup behaves much as it does on Windows.
 */
#include <algorithm>
#include <cstring>

#include "platform/process.h"

extern char** environ;

namespace ulvenor::boot {
namespace {

char asciiLower(char character) {
  return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
}

bool equalIgnoringAsciiCase(const std::string& left, const std::string& right) {
  return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                    [](char a, char b) { return asciiLower(a) == asciiLower(b); });
}

}  // namespace

Environment currentEnvironment() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.empty() || text.front() == '=') continue;
    // Only the first separator counts: A=b=c gives the name A and the value b=c.
    std::size_t separator = text.find('=', 1);
    if (separator == std::string_view::npos) continue;
    environment[std::string(text.substr(0, separator))] = std::string(text.substr(separator + 1));
  }
  return environment;
}

// Returns the spelling the map holds, so a search for PATH can yield Path; without a match the
// given name comes back.
std::string environmentName(const Environment& environment, const std::string& name) {
  for (const auto& entry : environment) {
    if (equalIgnoringAsciiCase(entry.first, name)) return entry.first;
  }
  return name;
}

}  // namespace ulvenor::boot
