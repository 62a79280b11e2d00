#include "platform/process.h"

namespace ulvenor::boot {

// Backslashes are literal except in runs that precede a double quote, where
// each pair stands for one backslash and an odd one escapes the quote.
std::wstring quoteArgument(std::wstring_view text) {
  if (!text.empty() && text.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(text);
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t character : text) {
    if (character == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(character == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    quoted += character;
    backslashes = 0;
  }
  // The closing quote follows, so a trailing run is doubled.
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

}  // namespace ulvenor::boot
