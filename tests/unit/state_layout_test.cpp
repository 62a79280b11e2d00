#include "state/layout.h"

#include <gtest/gtest.h>

#include "app/options.h"
#include "platform/text.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

TEST(Layout, NamesBelowTheRoot) {
  Layout layout{fs::path("root")};
  EXPECT_EQ(layout.storedManifestPath("2.4.1", "win-x86_64"), fs::path("root") / "manifests" / "2.4.1-win-x86_64.json");
  EXPECT_EQ(layout.componentDir("qt", "6.5"), fs::path("root") / "components" / "qt" / "6.5");
  EXPECT_EQ(layout.objectsDir(), fs::path("root") / "cache" / "objects");
  EXPECT_EQ(layout.cancelFile(), fs::path("root") / "cache" / "cancel");
  EXPECT_EQ(layout.bootstrapperLog(), fs::path("root") / "logs" / "bootstrapper.log");
  EXPECT_EQ(stagingPathFor(layout.versionDir("2.4.1")), fs::path("root") / "versions" / ".2.4.1.staging");
}

TEST(Layout, NonAsciiVersionRoundTripsAsUtf8) {
  const std::string version = "2.0-\xc3\xa9t\xc3\xa9";
  Layout layout{fs::path("root")};
  EXPECT_EQ(pathToUtf8(layout.versionDir(version).filename()), version);
}

TEST(Layout, RelativeRootBecomesAbsolute) {
  Options options;
  options.root = "inst";
  EXPECT_EQ(resolveRoot(options.root), fs::current_path() / "inst");
}

}  // namespace
}  // namespace ulvenor::boot
