// The Windows argument splitter's rules for the arguments after the program
// name, written out so that the fuzz targets can check quoting and the
// protocol command line natively: space and tab separate arguments outside
// quotes; 2n backslashes before a double quote give n backslashes and toggle
// quoting; 2n+1 give n backslashes and a literal double quote; backslashes
// before anything else are literal. The unit tests under Wine hold the
// quoting to the system's own splitter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ulvenor::boot::fuzz {

template <typename Char>
std::vector<std::basic_string<Char>> splitArguments(std::basic_string_view<Char> line) {
  const auto blank = [](Char c) { return c == Char(' ') || c == Char('\t'); };
  std::vector<std::basic_string<Char>> arguments;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) return arguments;
    std::basic_string<Char> argument;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == Char('\\')) {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == Char('"')) {
        argument.append(backslashes / 2, Char('\\'));
        if (backslashes % 2 == 1) {
          argument += Char('"');
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        argument.append(backslashes, Char('\\'));
        if (i < line.size() && (quoted || !blank(line[i]))) argument += line[i++];
      }
    }
    arguments.push_back(std::move(argument));
  }
}

}  // namespace ulvenor::boot::fuzz
