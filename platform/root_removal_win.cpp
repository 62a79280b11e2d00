/*
 * Launches a separate command processor that deletes the leftovers and then the root.
 * scheduleRootRemoval checks the root's text, finds the system directory, and starts cmd.exe from
 * there by its full path.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/root_removal.h"
#include "platform/scoped_handle_win.h"
#include "platform/text.h"

namespace ulvenor::boot {

namespace {

// The system directory, or empty with the error left in GetLastError.
std::wstring systemDirectory() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    UINT length = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    // When the buffer is too small, the length includes the terminating NUL, so this size is
    // enough for the next call.
    buffer.resize(length);
  }
}

}  // namespace

void scheduleRootRemoval(const std::filesystem::path& root, const std::vector<RootLeftover>& leftovers) {
  const std::string rootText = pathToUtf8(root);
  // Comes first, so a refused root ends the call before any process starts.
  if (std::string refusal = commandLineRefusal(rootText); !refusal.empty()) throw Error(refusal);
  const std::wstring system = systemDirectory();
  if (system.empty()) throw Error(systemErrorText(GetLastError()));
  const std::wstring processor = system + L"\\cmd.exe";
  std::wstring commandLine = toWide(rootRemovalCommandLine(toUtf8(system), rootText, leftovers));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // Started in the system directory so that it does not hold the root open itself.
  if (!CreateProcessW(processor.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr, system.c_str(), &startup, &started)) {
    throw Error(systemErrorText(GetLastError()));
  }
  // Both handles are closed on return, and the process runs on without them.
  UniqueHandle process(started.hProcess);
  UniqueHandle thread(started.hThread);
}

}  // namespace ulvenor::boot
