/*
 * Checks the functions that change a single setting of an existing install, switchChannel and
 * recordAutoUpdate, by running them on a prepared state and reading the stored document back.
 */
#include "state/install_settings.h"

#include <gtest/gtest.h>

#include "state/install_state.h"
#include "tests/unit/state_test_lifecycle.h"

namespace ulvenor::boot {
namespace {

using ::ulvenor::boot::testing::failureOf;

// Only a change of channel opens the way to a lower version and an early check.
TEST_F(LifecycleTest, SwitchChannelMarksOnlyARealChange) {
  // Choosing the current channel must leave lastCheck at 99 and add no marker, while a different
  // channel sets channelChanged and puts lastCheck back to 0.
  const struct {
    const char* name;
    const char* channel;
    const char* expected;
  } cases[] = {
      {"same channel", "stable", R"({"current": "1.0", "lastCheck": 99, "versions": {"1.0": {}}})"},
      {"another channel", "beta",
       R"({"channel": "beta", "channelChanged": true, "current": "1.0", "lastCheck": 0, "versions": {"1.0": {}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set up again for each row, so that both start with lastCheck at 99.
    installState(layout, R"({"current": "1.0", "lastCheck": 99, "versions": {"1.0": {}}})");
    EXPECT_EQ(switchChannel(layout, c.channel), c.channel);
    EXPECT_EQ(readState(layout)->document(), withBase(c.expected));
  }
}

TEST_F(LifecycleTest, SettingsNeedAnInstall) {
  EXPECT_EQ(failureOf([&] { switchChannel(layout, "beta"); }), "Ulvenor is not installed in " + pathToUtf8(layout.root));
  EXPECT_EQ(failureOf([&] { recordAutoUpdate(layout, false); }),
            "Ulvenor is not installed in " + pathToUtf8(layout.root));
}

TEST_F(LifecycleTest, RecordAutoUpdateKeepsTheChoice) {
  installState(layout, R"({"current": "1.0", "versions": {"1.0": {}}})");
  for (bool enabled : {false, true}) {
    recordAutoUpdate(layout, enabled);
    // The fallback is the opposite of the expected value, so a setting that was not stored fails
    // the test.
    EXPECT_EQ(readState(layout)->flagOr("autoUpdate", !enabled), enabled);
  }
}

}  // namespace
}  // namespace ulvenor::boot
