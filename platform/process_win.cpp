/*
 * Starts children with CreateProcessW, waits on process handles, and reads this process's
 * environment, command line and path. startProcess chooses the child's standard handles, collects
 * those to inherit in ChildHandles, and passes the new process handle to a ProcessHandle, which
 * waitForExit needs still open. Text is UTF-8 in the shared types and UTF-16 at the system calls,
 * so it is converted at that border.
 */
#include <windows.h>

#include <memory>

#include "base/error.h"
#include "platform/child_handles_win.h"
#include "platform/process.h"
#include "platform/scoped_handle_win.h"
#include "platform/text.h"

namespace ulvenor::boot {
namespace {

// The program name is quoted like the arguments because the child's splitter takes the first item
// as its name. With C:\a b.exe and the arguments x and y z, the result is "C:\a b.exe" x "y z".
std::wstring commandLineFor(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  std::wstring commandLine = quoteArgument(executable.native());
  for (const std::string& arg : args) {
    commandLine += L' ';
    commandLine += quoteArgument(toWide(arg));
  }
  return commandLine;
}

// Not inheritable itself: the child gets a duplicate through its inherit list.
UniqueHandle createOutputFile(const std::filesystem::path& path) {
  return adoptHandle(CreateFileW(path.c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

// The handle moves to a scoped owner that closes it on return, and the field is left null. Closing
// it does not end the process.
void ProcessHandle::close() noexcept {
  UniqueHandle closing(std::exchange(handle_, nullptr));
  id_ = 0;
}

ProcessHandle startProcess(const std::filesystem::path& executable, const ProcessSpec& spec) {
  std::wstring commandLine = commandLineFor(executable, spec.args);
  std::wstring environment = spec.environment ? toWide(environmentBlock(*spec.environment)) : std::wstring();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  // Declares the environment block as UTF-16; without this flag CreateProcessW would read it as
  // ANSI text.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  // Only the standard handles chosen here reach the child: every other
  // handle of this process (the log among them) stays out of it.
  ChildHandles inherited;
  // An output file that cannot be created is no failure: the child starts as
  // it would without one.
  UniqueHandle output = spec.outputFile.empty() ? UniqueHandle() : createOutputFile(spec.outputFile);
  // Null when this process has no standard output, as in a program without a console; the last
  // branch below is then skipped.
  HANDLE parentOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  STARTUPINFOW& handles = startup.StartupInfo;
  if (output) {
    handles.dwFlags = STARTF_USESTDHANDLES;
    handles.hStdInput = inherited.add(GetStdHandle(STD_INPUT_HANDLE));
    handles.hStdOutput = inherited.add(output.get());
    // One handle serves both streams, so they share a file position and do not overwrite each
    // other's text.
    handles.hStdError = handles.hStdOutput;
  } else if (spec.detached) {
    // Nothing is added to the inherit list here, so the child starts without any inherited handle.
    flags |= DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  } else if (parentOutput != nullptr) {
    handles.dwFlags = STARTF_USESTDHANDLES;
    handles.hStdInput = inherited.add(GetStdHandle(STD_INPUT_HANDLE));
    handles.hStdOutput = inherited.add(parentOutput);
    handles.hStdError = inherited.add(GetStdHandle(STD_ERROR_HANDLE));
  }
  // The attribute list, EXTENDED_STARTUPINFO_PRESENT and the inherit argument of CreateProcessW go
  // together: the list narrows what that argument would otherwise let through. With nothing added,
  // none of the three is set.
  if (!inherited.empty()) {
    startup.lpAttributeList = inherited.attributeList();
    if (startup.lpAttributeList == nullptr) {
      throw Error("cannot start " + pathToUtf8(executable) + ": " + systemErrorText(GetLastError()));
    }
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  PROCESS_INFORMATION started{};
  // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
  BOOL created = CreateProcessW(executable.c_str(), commandLine.data(), nullptr, nullptr, !inherited.empty(),
                                flags, spec.environment ? environment.data() : nullptr,
                                spec.workingDirectory.empty() ? nullptr : spec.workingDirectory.c_str(),
                                &handles, &started);
  // Read straight after the call, because building the message could change the thread's last
  // error.
  DWORD error = GetLastError();
  if (!created) throw Error("cannot start " + pathToUtf8(executable) + ": " + systemErrorText(error));
  // The thread handle is not needed and is closed on return; only the process handle goes to the
  // caller.
  UniqueHandle thread(started.hThread);
  return ProcessHandle(started.hProcess, started.dwProcessId);
}

std::optional<std::uint32_t> waitForExit(const ProcessHandle& process, std::uint32_t milliseconds) {
  if (process.handle() == nullptr) throw Error("cannot wait for Ulvenor: invalid process handle");
  // The limit passes through unchanged because 0xFFFFFFFF is INFINITE to the system.
  DWORD outcome = WaitForSingleObject(process.handle(), milliseconds);
  if (outcome == WAIT_TIMEOUT) return std::nullopt;
  if (outcome != WAIT_OBJECT_0) throw Error("cannot wait for Ulvenor: " + systemErrorText(GetLastError()));
  // The process has ended by now, so even 259 (STILL_ACTIVE) is a genuine exit code.
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(process.handle(), &exitCode)) {
    throw Error("cannot read Ulvenor exit code: " + systemErrorText(GetLastError()));
  }
  return exitCode;
}

}  // namespace ulvenor::boot

namespace ulvenor::boot {

bool waitForProcessExit(std::int32_t processId, std::uint32_t milliseconds) {
  // SYNCHRONIZE is the one right that waiting needs.
  UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(processId)));
  // An invalid parameter means no such process: it has ended already.
  if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;
  // A timeout and a failed wait both give false.
  return WaitForSingleObject(process.get(), milliseconds) == WAIT_OBJECT_0;
}

std::uint32_t currentProcessId() { return GetCurrentProcessId(); }

namespace {

struct EnvironmentStringsFreer {
  void operator()(wchar_t* block) const { FreeEnvironmentStringsW(block); }
};

}  // namespace

Environment currentEnvironment() {
  Environment environment;
  std::unique_ptr<wchar_t, EnvironmentStringsFreer> block(GetEnvironmentStringsW());
  if (!block) return environment;
  for (const wchar_t* entry = block.get(); *entry != L'\0';) {
    std::wstring_view text(entry);
    // Moves on before the checks below, so a skipped entry cannot stall the loop; the empty entry
    // that closes the block ends it.
    entry += text.size() + 1;
    // Entries such as "=C:=C:\dir" carry the per-drive current directories.
    if (text.front() == L'=') continue;
    std::size_t separator = text.find(L'=', 1);
    if (separator == std::wstring_view::npos) continue;
    environment[toUtf8(text.substr(0, separator))] = toUtf8(text.substr(separator + 1));
  }
  return environment;
}

// The ordinal comparison ignores case without regard to the user's locale. The first match in map
// order wins.
std::string environmentName(const Environment& environment, const std::string& name) {
  const std::wstring wanted = toWide(name);
  for (const auto& entry : environment) {
    const std::wstring existing = toWide(entry.first);
    if (CompareStringOrdinal(existing.data(), static_cast<int>(existing.size()), wanted.data(),
                             static_cast<int>(wanted.size()), TRUE) == CSTR_EQUAL) {
      return entry.first;
    }
  }
  return name;
}

std::vector<std::string> splitCommandLine() {
  std::vector<std::string> args;
  for (const std::wstring& arg : splitArguments(GetCommandLineW())) args.push_back(toUtf8(arg));
  return args;
}

std::filesystem::path ownExecutablePath() {
  std::wstring buffer(260, L'\0');
  for (;;) {
    // The returned length leaves out the terminating NUL on success and equals the buffer size
    // when the path was cut off. The buffer then doubles, 260 to 520 to 1040, until the path fits.
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace ulvenor::boot
