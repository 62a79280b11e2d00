// Child modes that let the end-to-end tests drive the desktop UI of this build
// the way a person would see it: the progress window fed from standard input,
// and the troubleshooter.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/text.h"
#include "tests/unit/test_support.h"
#include "ui/troubleshooter.h"
#include "ui/window_ui.h"

namespace ulvenor::boot {
namespace {

// The executable declares per-monitor DPI awareness in its manifest; this
// process has none, so it declares the same at run time.
void becomePerMonitorDpiAware() {
  using SetContextFunction = BOOL(WINAPI*)(HANDLE);
  auto function = reinterpret_cast<SetContextFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
  if (function != nullptr) function(reinterpret_cast<HANDLE>(-4));  // PER_MONITOR_AWARE_V2
}

void reply(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string rest(std::istringstream& words) {
  std::string text;
  std::getline(words >> std::ws, text);
  return text;
}

// One command a line: begin TEXT, status TEXT, progress DONE TOTAL, cancelled,
// confirm TEXT, error TEXT, finish, quit. Each answers with one line.
ULVENOR_TEST_CHILD(progress_window) {
  becomePerMonitorDpiAware();
  auto ui = makeWindowUi();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "begin") {
      ui->begin(rest(words));
    } else if (command == "status") {
      ui->setStatus(rest(words));
    } else if (command == "progress") {
      std::uint64_t done = 0, total = 0;
      words >> done >> total;
      ui->setProgress(done, total);
    } else if (command == "cancelled") {
      reply(ui->isCancelled() ? "cancelled yes" : "cancelled no");
      continue;
    } else if (command == "confirm") {
      reply(ui->confirm(rest(words)) ? "confirm yes" : "confirm no");
      continue;
    } else if (command == "error") {
      ui->showError(rest(words));
    } else if (command == "finish") {
      ui->finish();
    } else if (command == "quit") {
      break;
    } else {
      reply("unknown " + command);
      continue;
    }
    reply("ok " + command);
  }
  ui.reset();
  reply("ended");
  return 0;
}

// The executable's manifest selects version 6 of the common controls, which
// draws the task dialog's command links; this process activates the same
// manifest for itself.
bool activateExecutableManifest() {
  std::wstring manifest = pathFromUtf8(ULVENOR_EXECUTABLE_MANIFEST).wstring();
  if (manifest.starts_with(L"/")) manifest = L"Z:" + manifest;  // a Unix path under Wine
  ACTCTXW context{};
  context.cbSize = sizeof context;
  context.lpSource = manifest.c_str();
  HANDLE activation = CreateActCtxW(&context);
  if (activation == INVALID_HANDLE_VALUE) return false;
  ULONG_PTR cookie = 0;
  return ActivateActCtx(activation, &cookie) != FALSE;  // active until the process ends
}

// ARGS: process id to wait for, "crash" when shown after a failed start.
ULVENOR_TEST_CHILD(troubleshooter) {
  becomePerMonitorDpiAware();
  if (!activateExecutableManifest()) {
    reply("no manifest");
    return 1;
  }
  const std::int32_t processId = args.empty() ? 0 : std::stoi(args[0]);
  troubleshoot(processId, args.size() > 1 && args[1] == "crash");
  reply("ended");
  return 0;
}

// Stands in for a running application: prints its process id, then waits.
ULVENOR_TEST_CHILD(keep_running) {
  reply(std::to_string(GetCurrentProcessId()));
  Sleep(10 * 60 * 1000);
  return 0;
}

}  // namespace
}  // namespace ulvenor::boot
