// A link in a version's directory must not make the launcher start a program
// outside the install root.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/launch_app.h"
#include "platform/text.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

TEST(LaunchAppLinks, ExecutableReachedThroughALinkIsNotStarted) {
  testing::TempDir dir;
  const Layout layout{dir.path() / "root"};
  const fs::path outside = dir.path() / "elsewhere";
  const fs::path marker = dir.path() / "started";
  // The program outside the root is a real, runnable script that writes the marker when started.
  // Both links lead to it, so the launch cannot be refused merely because the file is missing.
  testing::writeText(outside / "bin" / "app", "#!/bin/sh\necho started > '" + pathToUtf8(marker) + "'\n");
  fs::permissions(outside / "bin" / "app", fs::perms::owner_all);
  const InstallState state(Json::parse(R"({"current": "1.0", "versions": {"1.0": {
      "components": {}, "launch": {"executable": "bin/app"}, "healthy": true, "launchAttempts": 0}}})"));

  struct Case {
    const char* what;
    fs::path link;    // made a link to `outside`
    fs::path target;  // what the link points at
  } cases[] = {
      {"version directory", layout.versionDir("1.0"), outside},
      {"folder inside the version", layout.versionDir("1.0") / "bin", outside / "bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the links themselves and not what they point at, so the script survives for the next
    // case. Without this, the second case would meet the first one's link where it needs a real
    // directory.
    fs::remove_all(layout.versionsDir());
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(c.target, c.link);
    const fs::path executable = layout.versionDir("1.0") / "bin" / "app";
    EXPECT_EQ(testing::failureOf([&] { launchApp(layout, state, "1.0", {}, {}); }),
              "refusing to write outside the install directory: " + pathToUtf8(executable));
    EXPECT_FALSE(fs::exists(marker));
  }
}

}  // namespace
}  // namespace ulvenor::boot
