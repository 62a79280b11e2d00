/*
 * Checks when a background update check falls due by running backgroundCheckDue over a table of
 * install states against one fixed time.
 */
#include "engine/background_check.h"

#include <gtest/gtest.h>

#include <optional>

namespace ulvenor::boot {
namespace {

// An empty optional leaves its key out of the document, so the "never checked" row exercises the
// defaults for missing keys.
InstallState stateWith(std::optional<bool> autoUpdate, std::optional<std::uint64_t> lastCheck) {
  Json document = Json::object();
  if (autoUpdate) document["autoUpdate"] = *autoUpdate;
  if (lastCheck) document["lastCheck"] = *lastCheck;
  return InstallState(document);
}

TEST(BackgroundCheck, DueOnlyWhenEnabledAndAWholeIntervalHasPassed) {
  constexpr std::uint64_t kNow = 1'800'000'000;
  const struct {
    const char* name;
    std::optional<bool> autoUpdate;
    std::optional<std::uint64_t> lastCheck;
    bool due;
  } cases[] = {
      {"never checked", std::nullopt, std::nullopt, true},
      {"checked just now", true, kNow, false},
      {"one second short of the interval", true, kNow - kBackgroundCheckIntervalSeconds + 1, false},
      {"exactly the interval ago", true, kNow - kBackgroundCheckIntervalSeconds, true},
      {"long ago", true, 0, true},
      {"turned off", false, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backgroundCheckDue(stateWith(c.autoUpdate, c.lastCheck), kNow), c.due) << c.name;
  }
}

}  // namespace
}  // namespace ulvenor::boot
