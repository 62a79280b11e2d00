#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace ulvenor::boot {
namespace {

std::vector<std::wstring> split(const std::wstring& commandLine) {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(commandLine.c_str(), &count);
  std::vector<std::wstring> result(argv, argv + count);
  LocalFree(argv);
  return result;
}

TEST(QuoteArgument, KnownForms) {
  EXPECT_EQ(quoteArgument(L"abc"), L"abc");
  EXPECT_EQ(quoteArgument(L""), L"\"\"");
  EXPECT_EQ(quoteArgument(L"a b"), L"\"a b\"");
  EXPECT_EQ(quoteArgument(L"C:\\dir with space\\"), L"\"C:\\dir with space\\\\\"");
  EXPECT_EQ(quoteArgument(L"a\\\"b"), L"\"a\\\\\\\"b\"");
  EXPECT_EQ(quoteArgument(L"C:\\plain\\"), L"C:\\plain\\");  // nothing to quote, nothing doubled
}

TEST(QuoteArgument, SplitterGivesBackEveryArgument) {
  const std::vector<std::wstring> cases = {
      L"plain",
      L"",
      L" ",
      L"two words",
      L"tab\there",
      L"line\nfeed",
      L"vertical\vtab",
      L"\"",
      L"\"\"",
      L"say \"hi\"",
      L"trailing\\",
      L"trail space\\",
      L"trail\\\\",
      L"\\\"",
      L"a\\\\\"b",
      L"\\\\server\\share",
      L"C:\\Program Files\\",
      L"\\",
      L"\\ \\",
      L"x\\\\\\ y\"",
      L"\u00fcber \u00e9t\u00e9",
  };
  // Each case alone, and all of them in one line so that no case bleeds into the next.
  std::wstring all = L"program.exe";
  for (const std::wstring& text : cases) {
    std::vector<std::wstring> argv = split(L"program.exe " + quoteArgument(text) + L" next");
    ASSERT_EQ(argv.size(), 3u) << quoteArgument(text);
    EXPECT_EQ(argv[1], text) << quoteArgument(text);
    EXPECT_EQ(argv[2], L"next") << quoteArgument(text);
    all += L" " + quoteArgument(text);
  }
  std::vector<std::wstring> argv = split(all);
  ASSERT_EQ(argv.size(), cases.size() + 1);
  EXPECT_EQ(std::vector<std::wstring>(argv.begin() + 1, argv.end()), cases);
}

// The system's splitter's arguments after the program name.
std::vector<std::wstring> systemArguments(const std::wstring& commandLine) {
  const std::vector<std::wstring> argv = split(commandLine);
  return argv.empty() ? argv : std::vector<std::wstring>(argv.begin() + 1, argv.end());
}

TEST(SplitArguments, AgreesWithTheSystemOnOddLines) {
  const std::vector<std::wstring> lines = {
      L"p.exe",
      L"p.exe ",
      L"p.exe a b\tc",
      L"\"C:\\Program Files\\p.exe\" --root \"C:\\a b\\\\\" x",
      L"\"p q\"x y",          // an argument right after the quoted program name
      L"\"p q",               // the program name's quote never closes
      L"  p.exe a",            // blanks before the program name
      L"p\"q r\" s",           // no quoting in an unquoted program name
      L"p \"\"",               // an empty argument
      L"p \"a\"\"b\" c",        // a doubled quote inside quotes
      L"p \"a\"\"\"b c\"",       // three quotes, then four
      L"p a\\\\\"b c\" d",       // even backslashes before a quote
      L"p a\\\\\\\"b c",         // odd backslashes before a quote
      L"p a\\b\\ c\\",         // backslashes before anything else
      L"p \"unclosed",
      L"p \u00fcber\t\"\u00e9t\u00e9 x\"",
  };
  for (const std::wstring& line : lines) EXPECT_EQ(splitArguments(line), systemArguments(line)) << line;
}

// Every line of up to six characters drawn from those the rules treat
// specially, after a program name.
TEST(SplitArguments, AgreesWithTheSystemOnEveryShortLine) {
  constexpr std::wstring_view kAlphabet = L"a \t\"\\";
  std::size_t disagreements = 0;
  for (std::size_t length = 0; length <= 6; ++length) {
    std::size_t combinations = 1;
    for (std::size_t i = 0; i < length; ++i) combinations *= kAlphabet.size();
    for (std::size_t code = 0; code < combinations; ++code) {
      std::wstring line = L"p ";
      for (std::size_t i = 0, rest = code; i < length; ++i, rest /= kAlphabet.size()) {
        line += kAlphabet[rest % kAlphabet.size()];
      }
      if (splitArguments(line) != systemArguments(line) && ++disagreements <= 5) ADD_FAILURE() << line;
    }
  }
  EXPECT_EQ(disagreements, 0u);
}

TEST(EnvironmentName, IgnoresCaseBeyondAscii) {
  const Environment environment = {{"\xc3\x84RGER", "x"}};  // ÄRGER
  EXPECT_EQ(environmentName(environment, "\xc3\xa4rger"), "\xc3\x84RGER");
}

}  // namespace
}  // namespace ulvenor::boot
