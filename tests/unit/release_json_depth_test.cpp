#include <gtest/gtest.h>

#include <string>

#include "base/json_read.h"
#include "release/release_manifest.h"
#include "tests/unit/release_test_support.h"

namespace ulvenor::boot {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A small document nested thousands deep used to overflow the stack when the
// launch value was copied; it is now refused when it is read.
TEST(JsonDepth, DeepDocumentsAreRefusedBeforeTheyAreUsed) {
  std::string manifest = testing::releaseFixture("manifest.json");
  manifest.insert(manifest.find("\"launch\": {") + 11, "\"note\": " + nested(100000) + ",");
  EXPECT_EQ(testing::failureOf([&] { parseReleaseManifest(manifest, "2.4.1", "win-x86_64"); }),
            "release manifest is malformed: values nested deeper than 128 levels");
}

TEST(JsonDepth, LimitCountsOnlyStructureOutsideStrings) {
  EXPECT_NO_THROW(parseJsonObject("{\"v\":" + nested(127) + "}", "test"));
  EXPECT_EQ(testing::failureOf([&] { parseJsonObject("{\"v\":" + nested(128) + "}", "test"); }),
            "test is malformed: values nested deeper than 128 levels");
  const std::string brackets(1000, '[');
  EXPECT_NO_THROW(parseJsonObject("{\"v\":\"" + brackets + "\\\"" + brackets + "\"}", "test"));
}

}  // namespace
}  // namespace ulvenor::boot
