/*
 * Checks deleteSettingsKey against real registry keys: deleting a subkey spares its parent,
 * deleting the parent succeeds, and repeating either deletion throws nothing.
 */
#include "ui/troubleshooter.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/registry_key_win.h"
#include "platform/text.h"

namespace ulvenor::boot {
namespace {

bool keyExists(const std::wstring& path) {
  return static_cast<bool>(RegistryKey::open(path, KEY_READ));
}

TEST(DeleteSettingsKey, RemovesTheWholeTreeAndAMissingKeyCountsAsDeleted) {
  // The process id in the name keeps test processes running at the same time off each other's
  // keys.
  const std::wstring root = L"Software\\Brisko\\UlvenorTest-" + std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(RegistryKey::create(root).setString(L"theme", L"dark"));
  ASSERT_TRUE(RegistryKey::create(root + L"\\window").setDword(L"x", 10));

  deleteSettingsKey(toUtf8(root + L"\\window"));
  EXPECT_FALSE(keyExists(root + L"\\window"));
  EXPECT_TRUE(keyExists(root)) << "only the named key goes";

  deleteSettingsKey(toUtf8(root));
  EXPECT_FALSE(keyExists(root));
  // Both keys are gone by now, so these calls meet a missing key and a missing parent.
  EXPECT_NO_THROW(deleteSettingsKey(toUtf8(root)));
  EXPECT_NO_THROW(deleteSettingsKey(toUtf8(root + L"\\window")));
}

}  // namespace
}  // namespace ulvenor::boot
