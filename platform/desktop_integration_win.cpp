/*
 * Writes and removes the per-user shell items of an installation: a shortcut through COM, an
 * uninstall entry and a URL protocol through the registry. integrate() creates them, and
 * removeIntegration() finds them again through the same key names and link name, reading back what
 * each one holds before it deletes anything. Ownership is thus decided by stored text (shortcut
 * target, install location, protocol command), so what is written and what is compared must change
 * together. removeRunEntry() stands apart: nothing here writes the value it deletes.
 */
#include "platform/desktop_integration.h"

#include <windows.h>
#include <knownfolders.h>
#include <objidl.h>
#include <propkey.h>
#include <propvarutil.h>
#include <shlobj.h>

#include <optional>
#include <system_error>

#include "base/error.h"
#include "build_settings.h"
#include "platform/com_win.h"
#include "platform/known_folder_win.h"
#include "platform/registry_key_win.h"
#include "platform/text.h"

namespace ulvenor::boot {

namespace {

constexpr wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ulvenor";
constexpr wchar_t kProtocolKey[] = L"Software\\Classes\\ulvenor";
// Lies below kProtocolKey, so removing that tree takes this key with it.
constexpr wchar_t kProtocolCommandKey[] = L"Software\\Classes\\ulvenor\\shell\\open\\command";
// Shared with other programs: only one value is ever deleted from it, not the key.
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}, 5
constexpr PROPERTYKEY kAppUserModelId = {
    {0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}}, 5};

std::string registryItem(std::wstring_view keyPath) {
  return std::string(kRegistryItemPrefix) + toUtf8(keyPath);
}

// The quotes keep a path with spaces in one piece when a command line is split into arguments.
std::wstring quoted(const std::filesystem::path& path) { return L"\"" + path.native() + L"\""; }

// The shell puts the opened URL in place of %1. removeIntegration() rebuilds this exact text to
// recognise its own entry, so after a change of format, entries written in the old form would no
// longer match and would stay.
std::wstring protocolCommand(const std::filesystem::path& bootstrapper) {
  return quoted(bootstrapper) + L" -- \"%1\"";
}

// The identifier groups the shortcut with the application's windows on the taskbar.
void setAppUserModelId(IShellLinkW* link) {
  ComPtr<IPropertyStore> store;
  // The identifier is optional: without a property store the shortcut is still saved, just without
  // it.
  if (FAILED(link->QueryInterface(IID_IPropertyStore, store.putVoid()))) return;
  std::wstring id = toWide(build::kAppUserModelId);
  PROPVARIANT value;
  PropVariantInit(&value);
  value.vt = VT_LPWSTR;
  // The variant only borrows the buffer of id, so id must outlive SetValue, and PropVariantClear
  // must not be called: it would free memory that the string owns.
  value.pwszVal = id.data();
  store->SetValue(kAppUserModelId, value);
  store->Commit();
}

bool writeUninstallEntry(const std::filesystem::path& root, const std::filesystem::path& bootstrapper,
                         std::string_view version) {
  RegistryKey key = RegistryKey::create(kUninstallKey);
  if (!key) return false;
  key.setString(L"DisplayName", L"Ulvenor");
  key.setString(L"DisplayVersion", toWide(version));
  key.setString(L"Publisher", L"Brisko");
  key.setString(L"DisplayIcon", bootstrapper.native() + L",0");
  // removeIntegration() compares this value with its own root before it deletes the entry.
  key.setString(L"InstallLocation", root.native());
  key.setString(L"UninstallString", quoted(bootstrapper) + L" --uninstall");
  key.setString(L"QuietUninstallString", quoted(bootstrapper) + L" --uninstall --yes");
  key.setDword(L"NoModify", 1);
  key.setDword(L"NoRepair", 1);
  return true;
}

bool writeUrlProtocol(const std::filesystem::path& bootstrapper) {
  {
    RegistryKey key = RegistryKey::create(kProtocolKey);
    if (!key) return false;
    key.setString(nullptr, L"URL:Ulvenor Protocol");
    // The presence of this value is what marks the key as a URL scheme for the shell.
    key.setString(L"URL Protocol", L"");
  }
  if (RegistryKey command = RegistryKey::create(kProtocolCommandKey)) {
    command.setString(nullptr, protocolCommand(bootstrapper));
  }
  return true;
}

// Paths as Windows compares them: without regard to case or a trailing separator.
bool samePathText(std::wstring_view first, std::wstring_view second) {
  auto trimmed = [](std::wstring_view text) {
    while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.remove_suffix(1);
    return text;
  };
  first = trimmed(first);
  second = trimmed(second);
  return CompareStringOrdinal(first.data(), static_cast<int>(first.size()), second.data(),
                              static_cast<int>(second.size()), TRUE) == CSTR_EQUAL;
}

// A string value below HKEY_CURRENT_USER; none when the key or value is
// missing or holds no text.
std::optional<std::wstring> readStringValue(const wchar_t* keyPath, const wchar_t* name) {
  std::wstring value(32768, L'\0');
  DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  // RRF_NOEXPAND returns the text as stored, with any %NAME% left in place. Text that does not fit
  // the buffer makes the call fail and so reads as no value.
  if (RegGetValueW(HKEY_CURRENT_USER, keyPath, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr,
                   value.data(), &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The byte count includes the terminator: a stored "abc" gives 8 bytes, hence 4 characters, and
  // the loop below drops the trailing null to leave 3.
  value.resize(bytes / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return value;
}

// The program a shell link starts; empty when the link cannot be read.
std::wstring shortcutTarget(const std::filesystem::path& link) {
  // Declared before the interface pointers so that it is destroyed after them: they must be
  // released before COM is uninitialised. createShortcut() relies on the same order.
  ComApartment apartment;
  ComPtr<IShellLinkW> shellLink;
  ComPtr<IPersistFile> file;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              shellLink.putVoid())) ||
      FAILED(shellLink->QueryInterface(IID_IPersistFile, file.putVoid())) ||
      FAILED(file->Load(link.c_str(), STGM_READ))) {
    return {};
  }
  std::wstring target(32768, L'\0');
  // GetPath answers S_FALSE, which is a success code, when the link holds no path, so SUCCEEDED
  // would not be enough here.
  if (shellLink->GetPath(target.data(), static_cast<int>(target.size()), nullptr, SLGP_RAWPATH) != S_OK) return {};
  target.resize(wcsnlen(target.c_str(), target.size()));
  return target;
}

}  // namespace

std::filesystem::path startMenuProgramsFolder() { return knownFolderPath(FOLDERID_Programs, KF_FLAG_CREATE); }

void createShortcut(const std::filesystem::path& link, const std::filesystem::path& target,
                    const std::filesystem::path& workingDirectory) {
  ComApartment apartment;
  ComPtr<IShellLinkW> shellLink;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              shellLink.putVoid()))) {
    throw Error("cannot create the Start menu shortcut");
  }
  shellLink->SetPath(target.c_str());
  shellLink->SetWorkingDirectory(workingDirectory.c_str());
  shellLink->SetIconLocation(target.c_str(), 0);
  shellLink->SetDescription(L"Ulvenor");
  setAppUserModelId(shellLink.get());
  ComPtr<IPersistFile> file;
  // The settings above exist only in the link object until Save writes them to the file, so this
  // step has to come last.
  if (FAILED(shellLink->QueryInterface(IID_IPersistFile, file.putVoid())) || FAILED(file->Save(link.c_str(), TRUE))) {
    throw Error("cannot save the Start menu shortcut");
  }
}

std::vector<std::string> integrate(const std::filesystem::path& root, const std::filesystem::path& bootstrapper,
                                   std::string_view version) {
  std::vector<std::string> created;
  std::filesystem::path programs = startMenuProgramsFolder();
  // No programs folder just skips the shortcut, but an Error from createShortcut() leaves
  // integrate() before either registry entry is written.
  if (!programs.empty()) {
    std::filesystem::path link = programs / L"Ulvenor.lnk";
    createShortcut(link, bootstrapper, root);
    created.push_back(pathToUtf8(link));
  }
  if (writeUninstallEntry(root, bootstrapper, version)) created.push_back(registryItem(kUninstallKey));
  if (writeUrlProtocol(bootstrapper)) created.push_back(registryItem(kProtocolKey));
  return created;
}

void removeIntegration(const std::filesystem::path& root, const std::filesystem::path& bootstrapper) {
  if (std::filesystem::path programs = startMenuProgramsFolder(); !programs.empty()) {
    const std::filesystem::path link = programs / L"Ulvenor.lnk";
    const std::wstring target = shortcutTarget(link);
    // A missing or unreadable shortcut gives an empty target and is left alone.
    if (!target.empty() && samePathText(target, bootstrapper.native())) DeleteFileW(link.c_str());
  }
  const auto location = readStringValue(kUninstallKey, L"InstallLocation");
  if (location && samePathText(*location, root.native())) RegistryKey::removeTree(kUninstallKey);
  const auto command = readStringValue(kProtocolCommandKey, nullptr);
  // The whole command is compared, arguments included, and a match removes the parent key with
  // everything below it.
  if (command && samePathText(*command, protocolCommand(bootstrapper))) {
    RegistryKey::removeTree(kProtocolKey);
  }
}

void removeRunEntry(const std::filesystem::path& bootstrapper) {
  // Reading the value needs the first right, deleting it the second.
  RegistryKey key = RegistryKey::open(kRunKey, KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (!key) return;
  std::wstring value(32768, L'\0');
  DWORD type = 0;
  DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  // This call returns data of any registry type, so the type is checked before the bytes are taken
  // as text.
  if (RegQueryValueExW(key.get(), L"Ulvenor", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return;
  }
  value.resize(bytes / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  // The value must equal the quoted path exactly, so one with extra arguments stays.
  if (value == quoted(bootstrapper)) RegDeleteValueW(key.get(), L"Ulvenor");
}

}  // namespace ulvenor::boot
