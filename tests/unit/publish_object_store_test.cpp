/*
 * Puts an object whose file already exists but is cut short, expects put to rewrite it and return
 * true, and then expects false once the stored file has the right size and content.
 */
#include <gtest/gtest.h>

#include "release/digest.h"
#include "tests/unit/test_support.h"
#include "tools/publish/object_store.h"

namespace ulvenor::boot::publish {
namespace {
namespace fs = std::filesystem;
using boot::testing::TempDir;
using boot::testing::readText;
using boot::testing::writeText;

TEST(PublishObjectStore, DamagedObjectOfAnotherSizeIsRewritten) {
  TempDir dir;
  ObjectStore store(dir.path());
  const std::string bytes = "object bytes";
  const std::string digest = sha256Hex(bytes);
  writeText(dir.path() / "objects" / digest, "trunc");
  EXPECT_TRUE(store.put(digest, bytes));
  EXPECT_EQ(readText(dir.path() / "objects" / digest), bytes);
  EXPECT_FALSE(store.put(digest, bytes));
}

}  // namespace
}  // namespace ulvenor::boot::publish
