// Owner of an open registry key below HKEY_CURRENT_USER.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/scoped_handle_win.h"

namespace ulvenor::boot {

class RegistryKey {
 public:
  RegistryKey() = default;

  // Creates or opens a key for setting values. On failure the key is empty
  // and status() holds the system's error code.
  static RegistryKey create(std::wstring_view path);
  static RegistryKey open(std::wstring_view path, REGSAM access);
  // Deletes the key and everything below it. ERROR_SUCCESS when it is gone,
  // including when it never existed; the system's error code otherwise.
  static LSTATUS removeTree(std::wstring_view path);

  explicit operator bool() const { return static_cast<bool>(key_); }
  HKEY get() const { return key_.get(); }
  // ERROR_SUCCESS for an open key; why it could not be opened otherwise.
  LSTATUS status() const { return status_; }
  // Failures are the caller's to ignore or report.
  bool setString(const wchar_t* name, std::wstring_view value) const;
  bool setDword(const wchar_t* name, DWORD value) const;
  void close() { key_.reset(); }

 private:
  ScopedHandle<RegistryKeyTraits> key_;
  LSTATUS status_ = ERROR_INVALID_HANDLE;
};

}  // namespace ulvenor::boot
