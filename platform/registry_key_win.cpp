#include "platform/registry_key_win.h"

namespace ulvenor::boot {

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  if (this != &other) {
    close();
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

RegistryKey RegistryKey::create(std::wstring_view path) {
  RegistryKey key;
  std::wstring name(path);
  if (RegCreateKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                      nullptr, &key.key_, nullptr) != ERROR_SUCCESS) {
    key.key_ = nullptr;
  }
  return key;
}

RegistryKey RegistryKey::open(std::wstring_view path, REGSAM access) {
  RegistryKey key;
  std::wstring name(path);
  if (RegOpenKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, access, &key.key_) != ERROR_SUCCESS) key.key_ = nullptr;
  return key;
}

bool RegistryKey::setString(const wchar_t* name, std::wstring_view value) const {
  // Stored with the terminating zero included in the size.
  std::wstring data(value);
  auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
  return RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes) ==
         ERROR_SUCCESS;
}

bool RegistryKey::setDword(const wchar_t* name, DWORD value) const {
  return RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
         ERROR_SUCCESS;
}

void RegistryKey::close() {
  if (key_ != nullptr) RegCloseKey(key_);
  key_ = nullptr;
}

}  // namespace ulvenor::boot
