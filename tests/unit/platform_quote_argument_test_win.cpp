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

TEST(EnvironmentName, IgnoresCaseBeyondAscii) {
  const Environment environment = {{"\xc3\x84RGER", "x"}};  // ÄRGER
  EXPECT_EQ(environmentName(environment, "\xc3\xa4rger"), "\xc3\x84RGER");
}

}  // namespace
}  // namespace ulvenor::boot
