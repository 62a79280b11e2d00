/*
 * Checks on Windows that a repair names the file it cannot replace while another handle holds it,
 * and removes its own temporary file.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/repair.h"
#include "platform/scoped_handle_win.h"
#include "platform/text.h"
#include "tests/unit/engine_test_repair.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;
using testing::failureOf;
using testing::RepairTest;

using RepairWinTest = RepairTest;

TEST_F(RepairWinTest, FileHeldWithoutSharingCannotBeReplacedAndLeavesNoTemporary) {
  std::string app = testing::readText(appPath());
  app.back() ^= 1;
  testing::writeText(appPath(), app);
  // As the running application would: open, sharing nothing.
  const UniqueHandle held = adoptHandle(
      CreateFileW(appPath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // Share mode 0 refuses other opens for reading, writing or deleting while this handle lives.
  ASSERT_TRUE(held) << GetLastError();

  EXPECT_EQ(failureOf([&] { runRepair(); }),
            "cannot replace " + pathToUtf8(appPath()) + " (close Ulvenor and try again)");
  fs::path temporary = appPath();
  // Appends to the file name itself, giving app.exe.ulvenor-repair in the same folder.
  temporary += ".ulvenor-repair";
  EXPECT_FALSE(fs::exists(temporary));
}

}  // namespace
}  // namespace ulvenor::boot
