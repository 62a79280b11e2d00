// POSIX-only: modes, links and special files as Linux release pipelines see them.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/unit/test_support.h"
#include "tools/publish/keys.h"

namespace ulvenor::boot::publish {
namespace {

TEST(PublishKeysPosix, PrivateKeyIsReadableByItsOwnerOnly) {
  boot::testing::TempDir dir;
  writeKeyPair(generateKeyPair(), dir.path() / "release");
  struct stat info {};
  ASSERT_EQ(stat((dir.path() / "release.key.pem").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace ulvenor::boot::publish

#endif  // _WIN32
