/*
 * Offers two repairs in a task dialog and carries out the chosen one. troubleshoot() runs the
 * steps in a fixed order: choose, confirm if data will be lost, wait for the application to quit,
 * then delete. Declining or failing an earlier step ends the run before anything is deleted.
 * Failures during deletion travel as exceptions to troubleshoot(), which shows their text.
 */
#include "ui/troubleshooter.h"

#include <windows.h>
#include <commctrl.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "base/error.h"
#include "platform/files.h"
#include "platform/known_folder_win.h"
#include "platform/process.h"
#include "platform/registry_key_win.h"
#include "platform/system_library_win.h"
#include "platform/text.h"

namespace ulvenor::boot {

namespace {

constexpr wchar_t kCaption[] = L"Ulvenor Troubleshooter";
constexpr char kSettingsKey[] = "Software\\Brisko\\Ulvenor";
constexpr char kWindowKey[] = "Software\\Brisko\\Ulvenor\\window";
// Button ids share one result value with the dialog's own buttons, so they stay clear of the small
// system ids such as IDCANCEL.
constexpr int kFixMissingWindow = 101;
constexpr int kClearAppData = 102;
constexpr DWORD kQuitWaitMs = 3000;

int showMessage(const std::wstring& text, UINT buttonsAndIcon) {
  return MessageBoxW(nullptr, text.c_str(), kCaption, buttonsAndIcon);
}

void showInformation(const wchar_t* text) { showMessage(text, MB_OK | MB_ICONINFORMATION); }

// The task dialog lives in version 6 of the common controls, which only the
// executable's manifest selects; look it up so that a process without that
// manifest still loads and simply shows no dialog.
using TaskDialogIndirectFunction = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

TaskDialogIndirectFunction taskDialogFunction() {
  return systemFunction<TaskDialogIndirectFunction>(L"comctl32.dll", "TaskDialogIndirect");
}

// The chosen command link, or nothing when the dialog was closed or could not be shown.
std::optional<int> chooseAction(bool closedWhileStarting) {
  // A failed lookup ends like a closed dialog: no action is chosen and troubleshoot() returns
  // silently.
  TaskDialogIndirectFunction taskDialog = taskDialogFunction();
  if (taskDialog == nullptr) return std::nullopt;
  const TASKDIALOG_BUTTON buttons[] = {
      {kFixMissingWindow, L"Fix missing window"},
      {kClearAppData, L"Clear app data"},
  };
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_USE_COMMAND_LINKS;
  config.dwCommonButtons = TDCBF_CLOSE_BUTTON;
  config.pszWindowTitle = kCaption;
  config.pszMainInstruction = closedWhileStarting ? L"Ulvenor closed while starting" : L"Ulvenor Troubleshooter";
  config.pszContent = L"Choose an action.";
  config.cButtons = static_cast<UINT>(std::size(buttons));
  config.pButtons = buttons;
  int chosen = 0;
  if (FAILED(taskDialog(&config, &chosen, nullptr, nullptr))) return std::nullopt;
  // Closing the dialog reports a system button id, so only the two command links count as a
  // choice.
  if (chosen != kFixMissingWindow && chosen != kClearAppData) return std::nullopt;
  return chosen;
}

bool confirmClearAppData() {
  return showMessage(L"Clear Ulvenor app data and settings? This deletes downloads and local library data. "
                     L"Saved system credentials may remain.",
                     MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

// Asks the user to quit the application and waits for it; false when the action must not run.
bool applicationHasQuit(std::int32_t processId) {
  // Without a process id there is nothing to wait for. Otherwise the wait starts after OK and
  // lasts up to kQuitWaitMs, 3 seconds; a process still running then blocks the action.
  if (processId <= 0) return true;
  if (showMessage(L"Quit Ulvenor completely, then select OK.", MB_OKCANCEL | MB_ICONINFORMATION) != IDOK) {
    return false;
  }
  if (waitForProcessExit(processId, kQuitWaitMs)) return true;
  showMessage(L"Ulvenor is still running. Quit Ulvenor and try again.", MB_OK | MB_ICONERROR);
  return false;
}

void clearAppData() {
  const std::filesystem::path roaming = knownFolderPath(FOLDERID_RoamingAppData);
  const std::filesystem::path local = knownFolderPath(FOLDERID_LocalAppData);
  // Both folders must be known before the first deletion. An empty path would turn the targets
  // below into relative ones.
  if (roaming.empty() || local.empty()) throw Error("Could not find the Ulvenor data folder");
  deleteSettingsKey(kSettingsKey);
  // Both trees are attempted before either result is checked, so a failure in the roaming folder
  // does not keep the local one from being removed.
  const bool roamingRemoved = removeTree(roaming / L"Brisko" / L"Ulvenor");
  const bool localRemoved = removeTree(local / L"Brisko" / L"Ulvenor");
  if (!roamingRemoved || !localRemoved) throw Error("Could not remove all Ulvenor app data");
}

// Every id other than kFixMissingWindow wipes the data. That holds while chooseAction() returns
// just these two; a third action needs its own branch here.
void runAction(int action) {
  if (action == kFixMissingWindow) {
    deleteSettingsKey(kWindowKey);
  } else {
    clearAppData();
  }
  showInformation(L"Reset complete. Start Ulvenor again.");
}

}  // namespace

// Any status but ERROR_SUCCESS becomes an Error, so in clearAppData() a registry failure stops the
// run before the folders are touched.
void deleteSettingsKey(std::string_view keyPath) {
  LSTATUS status = RegistryKey::removeTree(toWide(keyPath));
  if (status == ERROR_SUCCESS) return;
  throw Error("Could not remove Ulvenor settings: " + systemErrorText(static_cast<unsigned long>(status)));
}

void troubleshoot(std::int32_t processId, bool closedWhileStarting) {
  try {
    std::optional<int> action = chooseAction(closedWhileStarting);
    if (!action) return;
    if (*action == kClearAppData && !confirmClearAppData()) return;
    // Comes after the confirmation, so the user is not asked to quit for an action they then
    // decline.
    if (!applicationHasQuit(processId)) return;
    runAction(*action);
  } catch (const std::exception& failure) {
    showMessage(toWide(failure.what()), MB_OK | MB_ICONERROR);
  }
}

}  // namespace ulvenor::boot
