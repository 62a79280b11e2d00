/*
 * Checks the shortcut and registry items that tie an install root to the user's Windows desktop:
 * creating them, updating them and removing them again. The tests work on the real items of the
 * current user, not on copies, so they take a named mutex first and clear up after themselves.
 * Most of the rules tested concern ownership: an item may only be removed when it points at the
 * root being uninstalled.
 */
#include "platform/desktop_integration.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <optional>

#include "platform/registry_key_win.h"
#include "platform/scoped_handle_win.h"
#include "platform/text.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

// The tests share one set of per-user items; ctest runs them in parallel
// processes, so each holds this lock for as long as it works on them.
class IntegrationItemsLock {
 public:
  IntegrationItemsLock() : mutex_(CreateMutexW(nullptr, FALSE, L"ulvenor-test-integration-items")) {
    // The wait also ends when the previous holder died without releasing the mutex; ownership then
    // passes to this process, so a crashed test does not block the others.
    if (mutex_) WaitForSingleObject(mutex_.get(), INFINITE);
  }
  // This body runs before mutex_ is destroyed, so the mutex is released while its handle is still
  // open.
  ~IntegrationItemsLock() {
    if (mutex_) ReleaseMutex(mutex_.get());
  }

 private:
  UniqueHandle mutex_;
};

// Reads a string value of the current user; a null name reads the key's default value. A missing
// value, another type or a text too long for the buffer gives no value, which differs from an
// empty string.
std::optional<std::wstring> readString(const wchar_t* key, const wchar_t* name) {
  std::wstring value(4096, L'\0');
  DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The byte count includes the closing null: "1.1.0" takes 12 bytes, so 12 / 2 - 1 leaves 5
  // characters. An empty string takes 2 bytes and leaves 0.
  value.resize(bytes / sizeof(wchar_t) - 1);
  return value;
}

TEST(DesktopIntegration, CreatesEachItemOnceAndRemovesThem) {
  const IntegrationItemsLock lock;
  testing::TempDir dir;
  // The space in the name shows that the commands below quote the path.
  fs::path root = dir.path() / L"My Root";
  fs::path bootstrapper = root / L"Ulvenor.exe";
  auto first = integrate(root, bootstrapper, "1.0.0");
  // Integrating again must report the same items and only refresh their content, here the version.
  auto second = integrate(root, bootstrapper, "1.1.0");
  ASSERT_EQ(first, second);
  // Must stop the test on failure, because the lines below index the list.
  ASSERT_EQ(first.size(), 3u);
  fs::path link = startMenuProgramsFolder() / L"Ulvenor.lnk";
  EXPECT_EQ(first[0], pathToUtf8(link));
  EXPECT_TRUE(fs::exists(link));
  EXPECT_EQ(first[1], "registry:HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ulvenor");
  EXPECT_EQ(first[2], "registry:HKCU\\Software\\Classes\\ulvenor");

  const wchar_t* uninstall = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ulvenor";
  EXPECT_EQ(readString(uninstall, L"DisplayVersion"), L"1.1.0");
  EXPECT_EQ(readString(uninstall, L"DisplayIcon"), bootstrapper.native() + L",0");
  EXPECT_EQ(readString(uninstall, L"UninstallString"), L"\"" + bootstrapper.native() + L"\" --uninstall");
  EXPECT_EQ(readString(uninstall, L"QuietUninstallString"),
            L"\"" + bootstrapper.native() + L"\" --uninstall --yes");
  EXPECT_EQ(readString(uninstall, L"InstallLocation"), root.native());
  EXPECT_EQ(readString(L"Software\\Classes\\ulvenor", nullptr), L"URL:Ulvenor Protocol");
  // The value has to exist with empty text; a missing one would read as no value and fail here.
  EXPECT_EQ(readString(L"Software\\Classes\\ulvenor", L"URL Protocol"), L"");
  EXPECT_EQ(readString(L"Software\\Classes\\ulvenor\\shell\\open\\command", nullptr),
            L"\"" + bootstrapper.native() + L"\" -- \"%1\"");

  // A shortcut already gone does not stop the registry items from going.
  fs::remove(link);
  removeIntegration(root, bootstrapper);
  EXPECT_FALSE(readString(uninstall, L"DisplayName"));
  EXPECT_FALSE(readString(L"Software\\Classes\\ulvenor\\shell\\open\\command", nullptr));
}

// Uninstalling one root leaves the items of another root, whichever root
// integrated last, and never touches anything else.
TEST(DesktopIntegration, RemovesOnlyItemsThatPointAtThisRoot) {
  const IntegrationItemsLock lock;
  testing::TempDir dir;
  const fs::path mine = dir.path() / L"Mine";
  const fs::path other = dir.path() / L"Other";
  const fs::path link = startMenuProgramsFolder() / L"Ulvenor.lnk";
  const wchar_t* uninstall = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ulvenor";
  const wchar_t* protocol = L"Software\\Classes\\ulvenor";
  struct Case {
    const char* name;
    fs::path integrated;  // the root whose items are in place
    fs::path uninstalled;
    bool removed;
  } cases[] = {
      {"another root's items", other, mine, false},
      {"this root's items", mine, mine, true},
      {"this root spelled in other case with a trailing separator", mine,
       fs::path(dir.path().native() + L"\\MINE\\"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites what the case before left: the first case keeps the other root's items, and the
    // second then takes them over.
    integrate(c.integrated, c.integrated / L"Ulvenor.exe", "1.0.0");
    removeIntegration(c.uninstalled, c.uninstalled / L"Ulvenor.exe");
    // The shortcut and both registry items must go together or stay together.
    EXPECT_EQ(!fs::exists(link), c.removed);
    EXPECT_EQ(!readString(uninstall, L"DisplayName").has_value(), c.removed);
    EXPECT_EQ(!readString(protocol, nullptr).has_value(), c.removed);
  }
  removeIntegration(other, other / L"Ulvenor.exe");
}

TEST(DesktopIntegration, RunEntryIsRemovedOnlyWhenItPointsAtThisRoot) {
  const IntegrationItemsLock lock;
  testing::TempDir dir;
  const wchar_t* run = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  struct Case {
    fs::path pointsAt;
    bool removed;
  };
  // The foreign entry comes first; it has to survive, and the next round then overwrites it.
  const Case cases[] = {{dir.path() / L"other" / L"Ulvenor.exe", false}, {dir.path() / L"Ulvenor.exe", true}};
  for (const auto& c : cases) {
    RegistryKey::create(run).setString(L"Ulvenor", L"\"" + c.pointsAt.native() + L"\"");
    removeRunEntry(dir.path() / L"Ulvenor.exe");
    EXPECT_EQ(!readString(run, L"Ulvenor").has_value(), c.removed) << pathToUtf8(c.pointsAt);
  }
  // Leaves no start-up entry behind if a check above failed; normally it is already gone.
  RegDeleteKeyValueW(HKEY_CURRENT_USER, run, L"Ulvenor");
}

}  // namespace
}  // namespace ulvenor::boot
