#include "platform/desktop_integration.h"

#include <windows.h>
#include <knownfolders.h>
#include <objidl.h>
#include <propkey.h>
#include <propvarutil.h>
#include <shlobj.h>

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
constexpr wchar_t kProtocolCommandKey[] = L"Software\\Classes\\ulvenor\\shell\\open\\command";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}, 5
constexpr PROPERTYKEY kAppUserModelId = {
    {0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}}, 5};

std::string registryItem(std::wstring_view keyPath) {
  return std::string(kRegistryItemPrefix) + toUtf8(keyPath);
}

std::wstring quoted(const std::filesystem::path& path) { return L"\"" + path.native() + L"\""; }

// The identifier groups the shortcut with the application's windows on the taskbar.
void setAppUserModelId(IShellLinkW* link) {
  ComPtr<IPropertyStore> store;
  if (FAILED(link->QueryInterface(IID_IPropertyStore, store.putVoid()))) return;
  std::wstring id = toWide(build::kAppUserModelId);
  PROPVARIANT value;
  PropVariantInit(&value);
  value.vt = VT_LPWSTR;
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
    key.setString(L"URL Protocol", L"");
  }
  if (RegistryKey command = RegistryKey::create(kProtocolCommandKey)) {
    command.setString(nullptr, quoted(bootstrapper) + L" -- \"%1\"");
  }
  return true;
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
  if (FAILED(shellLink->QueryInterface(IID_IPersistFile, file.putVoid())) || FAILED(file->Save(link.c_str(), TRUE))) {
    throw Error("cannot save the Start menu shortcut");
  }
}

std::vector<std::string> integrate(const std::filesystem::path& root, const std::filesystem::path& bootstrapper,
                                   std::string_view version) {
  std::vector<std::string> created;
  std::filesystem::path programs = startMenuProgramsFolder();
  if (!programs.empty()) {
    std::filesystem::path link = programs / L"Ulvenor.lnk";
    createShortcut(link, bootstrapper, root);
    created.push_back(pathToUtf8(link));
  }
  if (writeUninstallEntry(root, bootstrapper, version)) created.push_back(registryItem(kUninstallKey));
  if (writeUrlProtocol(bootstrapper)) created.push_back(registryItem(kProtocolKey));
  return created;
}

void removeCreatedItems(const std::vector<std::string>& items) {
  for (const auto& item : items) {
    if (item.rfind(kRegistryItemPrefix, 0) == 0) {
      std::wstring keyPath = toWide(std::string_view(item).substr(kRegistryItemPrefix.size()));
      RegistryKey::removeTree(keyPath);
    } else {
      DeleteFileW(pathFromUtf8(item).c_str());
    }
  }
}

void removeRunEntry(const std::filesystem::path& root) {
  RegistryKey key = RegistryKey::open(kRunKey, KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (!key) return;
  std::wstring value(32768, L'\0');
  DWORD type = 0;
  DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key.get(), L"Ulvenor", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return;
  }
  value.resize(bytes / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  if (value == quoted(root / L"Ulvenor.exe")) RegDeleteValueW(key.get(), L"Ulvenor");
}

}  // namespace ulvenor::boot
