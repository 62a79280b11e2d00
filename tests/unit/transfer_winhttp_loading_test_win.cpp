// Where WinHTTP comes from, how long its calls may wait, and what its
// failures say.
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "platform/system_library_win.h"
#include "platform/text.h"
#include "tests/unit/test_support.h"
#include "transfer/winhttp_session_win.h"

namespace ulvenor::boot {
namespace {

// Windows paths ignore case, and the two system calls may spell the same folder differently.
std::wstring lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
  return text;
}

std::wstring moduleFolder(HMODULE module) {
  wchar_t path[MAX_PATH] = {};
  // For a null module this call gives the path of the running program, so the module has to be
  // checked first.
  DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  return lower(std::filesystem::path(std::wstring(path, length)).parent_path().wstring());
}

std::wstring systemFolder() {
  wchar_t path[MAX_PATH] = {};
  UINT length = GetSystemDirectoryW(path, MAX_PATH);
  return lower(std::wstring(path, length));
}

TEST(SystemLibrary, LoadsByNameFromTheSystemFolder) {
  for (const wchar_t* name : {L"winhttp.dll", L"dwmapi.dll"}) {
    HMODULE module = systemLibrary(name);
    ASSERT_NE(module, nullptr) << toUtf8(name);
    EXPECT_EQ(moduleFolder(module), systemFolder()) << toUtf8(name);
  }
  // Something missing is reported as null, without an exception.
  EXPECT_EQ(systemLibrary(L"no-such-library.dll"), nullptr);
  EXPECT_NE(systemFunction<FARPROC>(L"winhttp.dll", "WinHttpOpen"), nullptr);
  EXPECT_EQ(systemFunction<FARPROC>(L"winhttp.dll", "NoSuchFunction"), nullptr);
}

TEST(SystemLibrary, ErrorTextComesFromTheSystemWithoutTrailingStop) {
  const std::string text = libraryErrorText(L"winhttp.dll", ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '.');
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(libraryErrorText(L"winhttp.dll", 0x2fffffff), "");
}

// By default WinHTTP puts no limit on name resolution, so a session that set only the other three
// could still hang there.
TEST(WinHttpSession, EveryWaitHasATimeoutNameResolutionIncluded) {
  WinHttpSession session;
  for (DWORD option : {WINHTTP_OPTION_RESOLVE_TIMEOUT, WINHTTP_OPTION_CONNECT_TIMEOUT, WINHTTP_OPTION_SEND_TIMEOUT,
                       WINHTTP_OPTION_RECEIVE_TIMEOUT}) {
    DWORD value = 0;
    // The call takes the buffer size in and writes the size used back, so it is set anew for each
    // option.
    DWORD size = sizeof value;
    ASSERT_TRUE(winHttpApi()->queryOption(session.handle(), option, &value, &size)) << option;
    EXPECT_EQ(value, kWinHttpTimeoutMs) << option;
  }
}

TEST(WinHttpSession, RefusedConnectionSaysWhy) {
  WinHttpSession session;
  CancelToken cancel;
  struct NoSink : HttpSink {
    void begin(std::uint64_t, std::optional<std::uint64_t>) override {}
    void write(const char*, std::size_t) override {}
  } sink;
  // Port 1 on the local machine is expected to have no listener, so the connection is refused
  // without any outside network.
  const std::string url = "https://localhost:1/nothing";
  const std::string message = testing::failureOf([&] { session.get(url, ByteRange{0, std::nullopt}, sink, cancel); });
  const std::string start = "request for " + url + " failed: WinHTTP error ";
  ASSERT_EQ(message.rfind(start, 0), 0u) << message;
  // The code, then what it means.
  const std::size_t open = message.find(" (", start.size());
  ASSERT_NE(open, std::string::npos) << message;
  // An empty pair of parentheses would end at open + 3, so a greater size means at least one
  // character between them.
  EXPECT_GT(message.size(), open + 3) << message;
  EXPECT_EQ(message.back(), ')') << message;
}

}  // namespace
}  // namespace ulvenor::boot
