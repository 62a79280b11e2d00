// A stand-in for the Ulvenor application in tests and the demo. It reports
// what it was given on standard output and behaves as its arguments ask:
//
//   --exit-code N       exit with N (default 0)
//   --after-ms N        wait N milliseconds before exiting
//   --keep-running      sleep until killed
//   --confirm-healthy   run "%ULVENOR_BOOTSTRAPPER% --confirm-healthy --root
//                       %ULVENOR_INSTALL_ROOT%" and wait for it
//   --print-env NAME    also report the variable NAME
//
// Output lines: "pid: N" first, then "arg: X" for every argument, "env: NAME=VALUE" for every
// ULVENOR_* variable, PATH and the requested ones, "confirm-healthy: exit N".
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <set>
#include <string>
#include <vector>

namespace {

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                 nullptr);
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr,
                      nullptr);
  return result;
}

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::wstring upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

bool wanted(const std::wstring& name, const std::set<std::wstring>& requested) {
  const std::wstring key = upper(name);
  return key.rfind(L"ULVENOR_", 0) == 0 || key == L"PATH" || requested.count(key) != 0;
}

void printEnvironment(const std::set<std::wstring>& requested) {
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    std::wstring_view text(entry);
    std::size_t equals = text.find(L'=', 1);  // names of drive variables start with "="
    if (equals == std::wstring_view::npos) continue;
    if (wanted(std::wstring(text.substr(0, equals)), requested)) printLine("env: " + utf8(text));
  }
  FreeEnvironmentStringsW(block);
}

std::wstring environmentValue(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

// The quoting that CommandLineToArgvW reverses.
std::wstring quoted(const std::wstring& argument) {
  std::wstring result = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    result.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    result += c;
  }
  result.append(backslashes * 2, L'\\');
  return result + L"\"";
}

int confirmHealthy() {
  const std::wstring bootstrapper = environmentValue(L"ULVENOR_BOOTSTRAPPER");
  std::wstring commandLine = quoted(bootstrapper) + L" --confirm-healthy --root " +
                             quoted(environmentValue(L"ULVENOR_INSTALL_ROOT"));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(bootstrapper.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &started)) {
    printLine("confirm-healthy: cannot start, error " + std::to_string(GetLastError()));
    return -1;
  }
  CloseHandle(started.hThread);
  WaitForSingleObject(started.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(started.hProcess, &code);
  CloseHandle(started.hProcess);
  printLine("confirm-healthy: exit " + std::to_string(code));
  return static_cast<int>(code);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int exitCode = 0;
  DWORD afterMs = 0;
  bool keepRunning = false;
  bool confirm = false;
  std::set<std::wstring> requested;
  printLine("pid: " + std::to_string(GetCurrentProcessId()));
  for (int i = 1; i < argc; ++i) {
    const std::wstring argument = argv[i];
    printLine("arg: " + utf8(argument));
    const bool hasValue = i + 1 < argc;
    if (argument == L"--exit-code" && hasValue) {
      exitCode = std::stoi(argv[i + 1]);
    } else if (argument == L"--after-ms" && hasValue) {
      afterMs = static_cast<DWORD>(std::stoul(argv[i + 1]));
    } else if (argument == L"--print-env" && hasValue) {
      requested.insert(upper(argv[i + 1]));
    } else if (argument == L"--keep-running") {
      keepRunning = true;
    } else if (argument == L"--confirm-healthy") {
      confirm = true;
    }
  }
  printEnvironment(requested);
  if (confirm) confirmHealthy();
  if (afterMs > 0) Sleep(afterMs);
  while (keepRunning) Sleep(60000);
  return exitCode;
}
