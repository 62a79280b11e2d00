#include "engine/launch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/unit/state_test_lifecycle.h"

namespace ulvenor::boot {
namespace {

// A start needs the current version's record and directory; anything less
// names the version for a repair.
TEST_F(LifecycleTest, IncompleteCurrentVersionNeedsRecordAndDirectory) {
  const struct {
    const char* name;
    const char* state;  // none: no install.json
    bool directory;
    std::optional<std::string> incomplete;
  } cases[] = {
      {"ready", R"({"current": "1.0", "versions": {"1.0": {}}})", true, std::nullopt},
      {"directory missing", R"({"current": "1.0", "versions": {"1.0": {}}})", false, "1.0"},
      {"no record", R"({"current": "1.0", "versions": {}})", true, "1.0"},
      {"nothing current", R"({"versions": {}})", false, ""},
      {"no install", nullptr, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(layout.root);
    if (c.state != nullptr) installState(layout, c.state);
    if (c.directory) makeVersionDirs({"1.0"});
    EXPECT_EQ(incompleteCurrentVersion(layout), c.incomplete);
  }
}

}  // namespace
}  // namespace ulvenor::boot
