/*
 * Hands the removal of the root and its leftovers to a cmd.exe process that is started and not
 * waited for. A root the command line refuses, an unknown system directory or a failed start ends
 * in a logged warning and a plain return.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "engine/root_removal.h"
#include "log/log.h"
#include "platform/text.h"
#include "platform/unique_handle_win.h"

namespace ulvenor::boot {

namespace {

// The system directory, or empty with the error left in GetLastError.
std::wstring systemDirectory() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    UINT length = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length == 0) return {};
    // On success the length leaves out the terminating null; when the buffer is too small it is
    // the size needed with the null. A length equal to the buffer size therefore means another
    // round.
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(length);
  }
}

void warnNotScheduled(const std::string& root, const std::string& reason) {
  logWarning("cannot schedule removal of " + root + ": " + reason);
}

}  // namespace

void scheduleRootRemoval(const std::filesystem::path& root, const std::vector<RootLeftover>& leftovers) {
  const std::string rootText = pathToUtf8(root);
  if (std::string refusal = commandLineRefusal(rootText); !refusal.empty()) {
    warnNotScheduled(rootText, refusal);
    return;
  }
  const std::wstring system = systemDirectory();
  if (system.empty()) {
    warnNotScheduled(rootText, systemErrorText(GetLastError()));
    return;
  }
  const std::wstring processor = system + L"\\cmd.exe";
  // Kept in a modifiable string because CreateProcessW may write into its command line argument.
  std::wstring commandLine = toWide(rootRemovalCommandLine(toUtf8(system), rootText, leftovers));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // Started in the system directory so that it does not hold the root open itself.
  if (!CreateProcessW(processor.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr, system.c_str(), &startup, &started)) {
    warnNotScheduled(rootText, systemErrorText(GetLastError()));
    return;
  }
  UniqueHandle process(started.hProcess);
  UniqueHandle thread(started.hThread);
}

}  // namespace ulvenor::boot
