// Which programs take their own folder for the install root.
#include <gtest/gtest.h>

#include "state/layout.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

TEST(InstalledCopyRoot, OnlyTheFoldersOwnUlvenorExeBesideInstallJson) {
  struct Case {
    const char* what;
    const char* program;        // the running program's file name
    bool otherUlvenorExe;       // a different Ulvenor.exe lies beside it
    const char* stateFileName;  // written into the folder, "" for none
    bool adopted;
  } cases[] = {
      {"installed copy", "Ulvenor.exe", false, "install.json", true},
      {"setup program in a downloads folder", "UlvenorSetup.exe", false, "install.json", false},
      {"setup program beside another Ulvenor.exe", "UlvenorSetup.exe", true, "install.json", false},
      {"installed copy without install.json", "Ulvenor.exe", false, "", false},
      {"installed copy beside a backup only", "Ulvenor.exe", false, "install.json.bak", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path program = dir.path() / c.program;
    testing::writeText(program, "MZ program");
    if (c.otherUlvenorExe) testing::writeText(dir.path() / "Ulvenor.exe", "MZ another program");
    if (*c.stateFileName != '\0') testing::writeText(dir.path() / c.stateFileName, "{}");

    const auto root = installedCopyRoot(program);
    if (c.adopted) {
      ASSERT_TRUE(root);
      EXPECT_EQ(*root, dir.path());
    } else {
      EXPECT_FALSE(root.has_value());
    }
  }
}

}  // namespace
}  // namespace ulvenor::boot
