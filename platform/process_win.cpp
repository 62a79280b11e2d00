#include <windows.h>

#include "app/error.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/unique_handle_win.h"

namespace ulvenor::boot {
namespace {

std::wstring commandLineFor(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  std::wstring commandLine = quoteArgument(executable.native());
  for (const std::string& arg : args) {
    commandLine += L' ';
    commandLine += quoteArgument(toWide(arg));
  }
  return commandLine;
}

UniqueHandle createOutputFile(const std::filesystem::path& path) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return adoptHandle(CreateFileW(path.c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

void ProcessHandle::close() noexcept {
  if (handle_ != nullptr) CloseHandle(handle_);
  handle_ = nullptr;
  id_ = 0;
}

ProcessHandle startProcess(const std::filesystem::path& executable, const ProcessSpec& spec) {
  std::wstring commandLine = commandLineFor(executable, spec.args);
  std::wstring environment = spec.environment ? toWide(environmentBlock(*spec.environment)) : std::wstring();

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  BOOL inheritHandles = FALSE;
  // An output file that cannot be created is no failure: the child starts as
  // it would without one.
  UniqueHandle output = spec.outputFile.empty() ? UniqueHandle() : createOutputFile(spec.outputFile);
  HANDLE parentOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output.get();
    startup.hStdError = output.get();
    inheritHandles = TRUE;
  } else if (spec.detached) {
    flags |= DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  } else if (parentOutput != nullptr) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = parentOutput;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    inheritHandles = TRUE;
  }

  PROCESS_INFORMATION started{};
  BOOL created = CreateProcessW(executable.c_str(), commandLine.data(), nullptr, nullptr, inheritHandles,
                                flags, spec.environment ? environment.data() : nullptr,
                                spec.workingDirectory.empty() ? nullptr : spec.workingDirectory.c_str(),
                                &startup, &started);
  DWORD error = GetLastError();
  output.reset();  // the child holds its own copy
  if (!created) throw Error("cannot start " + pathToUtf8(executable) + ": " + systemErrorText(error));
  UniqueHandle thread(started.hThread);
  return ProcessHandle(started.hProcess, started.dwProcessId);
}

std::optional<std::uint32_t> waitForExit(const ProcessHandle& process, std::uint32_t milliseconds) {
  if (process.handle() == nullptr) throw Error("cannot wait for Ulvenor: invalid process handle");
  DWORD outcome = WaitForSingleObject(process.handle(), milliseconds);
  if (outcome == WAIT_TIMEOUT) return std::nullopt;
  if (outcome != WAIT_OBJECT_0) throw Error("cannot wait for Ulvenor: " + systemErrorText(GetLastError()));
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(process.handle(), &exitCode)) {
    throw Error("cannot read Ulvenor exit code: " + systemErrorText(GetLastError()));
  }
  return exitCode;
}

}  // namespace ulvenor::boot

namespace ulvenor::boot {

bool waitForProcessExit(std::int32_t processId, std::uint32_t milliseconds) {
  UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(processId)));
  // An invalid parameter means no such process: it has ended already.
  if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;
  return WaitForSingleObject(process.get(), milliseconds) == WAIT_OBJECT_0;
}

}  // namespace ulvenor::boot
