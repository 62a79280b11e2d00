/*
 * Checks how a launch spec turns into argument text and an environment, and when a start is
 * refused. The fixture supplies a layout and a version record as plain values, so the expansion
 * and environment tests create no directories. The last test works in a temporary directory,
 * because its refusals depend on what exists there.
 */
#include "engine/launch_app.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/error.h"
#include "platform/text.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

using testing::failureOf;

// Turns every forward slash into a backslash, so the expected values are the same text on a
// platform whose own paths use forward slashes.
std::string windowsText(const std::filesystem::path& path) {
  std::string text = pathToUtf8(path);
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

struct LaunchFixture : ::testing::Test {
  Layout layout{std::filesystem::path("/roots/u")};
  VersionRecord record = [] {
    VersionRecord made;
    // The only component this record knows: "{component:runtime}" leads to the directory of
    // version 2.1.
    made.components = {{"runtime", "2.1"}};
    return made;
  }();
};

TEST_F(LaunchFixture, PlaceholdersExpandToWindowsPaths) {
  struct Case {
    const char* value;
    std::filesystem::path expected;
  } cases[] = {
      {"{app}", layout.versionDir("1.2")},
      {"{app}/bin/tool.exe", layout.versionDir("1.2") / "bin" / "tool.exe"},
      {"{root}", layout.root},
      {"{root}/data", layout.root / "data"},
      {"{component:runtime}/lib", layout.componentDir("runtime", "2.1") / "lib"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expandLaunchValue(c.value, layout, "1.2", record), windowsText(c.expected)) << c.value;
  }
  // A placeholder counts only at the start of a value, so "x{app}" stays as it is. Values without
  // one keep their forward slashes, as "plain/text" shows.
  for (const char* literal : {"", "--verbose", "plain/text", "x{app}"}) {
    EXPECT_EQ(expandLaunchValue(literal, layout, "1.2", record), literal);
  }
}

// A component missing from the record is an error; the placeholder is not passed through as
// literal text.
TEST_F(LaunchFixture, UnknownComponentIsRefused) {
  EXPECT_EQ(failureOf([&] { expandLaunchValue("{component:qt}/bin", layout, "1.2", record); }),
            "launch spec names component qt, which this version does not use");
}

TEST_F(LaunchFixture, EnvironmentLayersReleaseValuesUnderTheBootstrappersOwn) {
  // The same variable appears as "PATH" in prependPaths and as "Path" in both env and the base
  // environment, to show that the spellings are treated as one variable.
  const LaunchSpec spec = parseLaunchSpec(Json::parse(R"({
      "executable": "app.exe",
      "env": {"DATA": "{root}/data", "ULVENOR_INSTALL_ROOT": "wrong", "Path": "overridden-later?"},
      "prependPaths": {"PATH": ["{app}", "{component:runtime}/bin"], "NEWVAR": ["{root}"]}})"));
  InstallState state(Json::parse(R"({"channel": "canary"})"));
  Environment base{{"Path", "C:\\Windows"}, {"HOME", "h"}};

  const Environment env = launchEnvironment(base, spec, layout, state, "1.2", record, true);

  // "env" replaces what "prependPaths" built for the same variable.
  EXPECT_EQ(env.at("Path"), "overridden-later?");
  // Lookup in the result tells spellings apart, so zero here means that no second entry was made
  // beside "Path".
  EXPECT_EQ(env.count("PATH"), 0u);
  EXPECT_EQ(env.at("NEWVAR"), windowsText(layout.root));
  EXPECT_EQ(env.at("DATA"), windowsText(layout.root / "data"));
  EXPECT_EQ(env.at("HOME"), "h");
  // The bootstrapper's own value replaces the release's "wrong". It is the path as the layout
  // gives it, without the change to backslashes.
  EXPECT_EQ(env.at("ULVENOR_INSTALL_ROOT"), pathToUtf8(layout.root));
  EXPECT_EQ(env.at("ULVENOR_BOOTSTRAPPER"), pathToUtf8(layout.bootstrapperExe()));
  EXPECT_EQ(env.at("ULVENOR_INSTALLED_VERSION"), "1.2");
  EXPECT_EQ(env.at("ULVENOR_UPDATE_CHANNEL"), "canary");
  EXPECT_EQ(env.at("QT_FORCE_STDERR_LOGGING"), "1");
}

TEST_F(LaunchFixture, PrependedPathsGoInFrontOfTheExistingSpelling) {
  const LaunchSpec spec =
      parseLaunchSpec(Json::parse(R"({"executable": "app.exe", "prependPaths": {"PATH": ["{app}", "{root}/x"]}})"));
  // The channel is a number instead of text, which yields an empty ULVENOR_UPDATE_CHANNEL below
  // and not a failure.
  InstallState state(Json::parse(R"({"channel": 7})"));
  const Environment env =
      launchEnvironment({{"Path", "C:\\Windows"}}, spec, layout, state, "1.2", record, false);
  EXPECT_EQ(env.count("PATH"), 0u);
  // The new entries keep the order of the spec and go before the old value, joined by semicolons.
  EXPECT_EQ(env.at("Path"),
            windowsText(layout.versionDir("1.2")) + ";" + windowsText(layout.root / "x") + ";C:\\Windows");
  EXPECT_EQ(env.at("ULVENOR_UPDATE_CHANNEL"), "");
  EXPECT_EQ(env.count("QT_FORCE_STDERR_LOGGING"), 0u);
}

TEST(LaunchApp, RefusesMissingRecordsAndExecutables) {
  testing::TempDir dir;
  Layout layout{dir.path()};
  InstallState state(Json::parse(R"({"versions": {"1.0": {"components": {}, "launch": {"executable": "bin/app.exe"},
                                     "healthy": false, "launchAttempts": 0}}})"));
  EXPECT_EQ(failureOf([&] { launchApp(layout, state, "2.0", {}, {}); }), "version 2.0 is not installed");
  EXPECT_EQ(failureOf([&] { launchApp(layout, state, "1.0", {}, {}); }), "Ulvenor 1.0 is missing bin/app.exe");
  // A directory with the executable's name exists but is no program, so it is reported as missing
  // too.
  std::filesystem::create_directories(layout.versionDir("1.0") / "bin" / "app.exe");
  EXPECT_EQ(failureOf([&] { launchApp(layout, state, "1.0", {}, {}); }), "Ulvenor 1.0 is missing bin/app.exe");
}

}  // namespace
}  // namespace ulvenor::boot
