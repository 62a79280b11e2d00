// Owner of an open registry key below HKEY_CURRENT_USER.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace ulvenor::boot {

class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() { close(); }
  RegistryKey(RegistryKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  RegistryKey& operator=(RegistryKey&& other) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // Creates or opens a key for setting values; an empty key when that fails.
  static RegistryKey create(std::wstring_view path);
  static RegistryKey open(std::wstring_view path, REGSAM access);

  explicit operator bool() const { return key_ != nullptr; }
  HKEY get() const { return key_; }
  // Failures are the caller's to ignore or report.
  bool setString(const wchar_t* name, std::wstring_view value) const;
  bool setDword(const wchar_t* name, DWORD value) const;
  void close();

 private:
  HKEY key_ = nullptr;
};

}  // namespace ulvenor::boot
