/*
 * Wraps the registry calls for keys below HKEY_CURRENT_USER. create and open return a RegistryKey
 * whether or not the call succeeded and keep its result in status_, so callers test the key before
 * using it. The setters write through that key and reduce the result to a bool.
 */
#include "platform/registry_key_win.h"

namespace ulvenor::boot {

RegistryKey RegistryKey::create(std::wstring_view path) {
  RegistryKey key;
  // A string_view need not end in a zero, which the system call requires, so the path is copied.
  std::wstring name(path);
  key.status_ = RegCreateKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_SET_VALUE, nullptr, key.key_.receive(), nullptr);
  if (key.status_ != ERROR_SUCCESS) key.key_.release();
  return key;
}

RegistryKey RegistryKey::open(std::wstring_view path, REGSAM access) {
  RegistryKey key;
  std::wstring name(path);
  key.status_ = RegOpenKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, access, key.key_.receive());
  if (key.status_ != ERROR_SUCCESS) key.key_.release();
  return key;
}

LSTATUS RegistryKey::removeTree(std::wstring_view path) {
  std::wstring name(path);
  LSTATUS status = RegDeleteTreeW(HKEY_CURRENT_USER, name.c_str());
  return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

bool RegistryKey::setString(const wchar_t* name, std::wstring_view value) const {
  // Stored with the terminating zero included in the size.
  std::wstring data(value);
  // The size counts bytes, not characters: "ab" takes (2 + 1) * 2 = 6.
  auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
  return RegSetValueExW(get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes) ==
         ERROR_SUCCESS;
}

bool RegistryKey::setDword(const wchar_t* name, DWORD value) const {
  return RegSetValueExW(get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
         ERROR_SUCCESS;
}

}  // namespace ulvenor::boot
