#include "platform/process.h"

namespace ulvenor::boot {

namespace {

bool isBlank(wchar_t character) { return character == L' ' || character == L'\t'; }

// Where the arguments start: past the program name, which is taken whole up
// to its closing quote, or else up to the first blank, with no escapes.
std::size_t argumentsStart(std::wstring_view line) {
  std::size_t at = 0;
  if (!line.empty() && line[0] == L'"') {
    const std::size_t close = line.find(L'"', 1);
    return close == std::wstring_view::npos ? line.size() : close + 1;
  }
  while (at < line.size() && !isBlank(line[at])) ++at;
  return at;
}

// Reads one argument from `at`, which is not blank; leaves `at` past it.
std::wstring readArgument(std::wstring_view line, std::size_t& at) {
  std::wstring argument;
  bool quoted = false;
  while (at < line.size() && (quoted || !isBlank(line[at]))) {
    std::size_t backslashes = 0;
    while (at < line.size() && line[at] == L'\\') {
      ++backslashes;
      ++at;
    }
    const bool quoteFollows = at < line.size() && line[at] == L'"';
    // Backslashes are literal except before a double quote, where each pair
    // stands for one and an odd one makes the quote literal.
    argument.append(quoteFollows ? backslashes / 2 : backslashes, L'\\');
    if (!quoteFollows) {
      if (backslashes == 0) argument += line[at++];
      continue;
    }
    ++at;
    if (backslashes % 2 == 1) {
      argument += L'"';
    } else if (!quoted) {
      quoted = true;
    } else {
      // A quote that closes a quoted part and is followed straight away by
      // another stands for a literal quote, and the part ends there.
      quoted = false;
      if (at < line.size() && line[at] == L'"') {
        argument += L'"';
        ++at;
      }
    }
  }
  return argument;
}

}  // namespace

std::vector<std::wstring> splitArguments(std::wstring_view commandLine) {
  std::vector<std::wstring> arguments;
  std::size_t at = argumentsStart(commandLine);
  for (;;) {
    while (at < commandLine.size() && isBlank(commandLine[at])) ++at;
    if (at == commandLine.size()) return arguments;
    arguments.push_back(readArgument(commandLine, at));
  }
}

}  // namespace ulvenor::boot
