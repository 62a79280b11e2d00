// POSIX-only: modes, links and special files as Linux release pipelines see them.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/error.h"
#include "build_settings.h"
#include "tests/unit/test_support.h"
#include "tools/publish/keys.h"

namespace ulvenor::boot::publish {
namespace {

TEST(PublishKeysPosix, PrivateKeyIsReadableByItsOwnerOnly) {
  boot::testing::TempDir dir;
  writeKeyPair(generateKeyPair(), dir.path() / "release");
  struct stat info {};
  ASSERT_EQ(stat((dir.path() / "release.key.pem").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the nine permission
  // bits.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Sets the process's file-creation mask for one scope.
class Umask {
 public:
  // umask sets the new mask and returns the old one in a single call, and the destructor puts that
  // one back. The mask belongs to the whole process, so files made by other threads during the
  // scope are affected too.
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }
  // A copy would restore the old mask a second time, at the end of some other scope.
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t previous_;
};

// A function that returns a value cannot use ASSERT, so a failed stat is only recorded. info
// starts zeroed, so the result is then 0, which also fails the caller's comparison.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(PublishKeysPosix, PublicKeyIsWrittenWithMode0644WhateverTheUmask) {
  boot::testing::TempDir dir;
  // Creating a file with mode 0644 under mask 077 would leave 0600, so the requested mode alone is
  // not enough to pass.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    // The mask is written in decimal, giving release18, release63 and release0. Each round needs a
    // fresh name because writeKeyPair refuses files that exist.
    const auto name = dir.path() / ("release" + std::to_string(mask));
    {
      Umask scope(mask);
      writeKeyPair(generateKeyPair(), name);
    }
    EXPECT_EQ(modeOf(name.string() + ".pub.pem"), 0644u) << mask;
    EXPECT_EQ(modeOf(name.string() + ".key.pem"), 0600u) << mask;
  }
}

TEST(PublishKeysPosix, PublicKeyIsNeverWrittenThroughALink) {
  boot::testing::TempDir dir;
  const auto target = dir.path() / "elsewhere.txt";
  boot::testing::writeText(target, "keep");
  // The link takes the name of the public key file. Writing through it would replace "keep" in the
  // target.
  std::filesystem::create_symlink(target, dir.path() / "release.pub.pem");
  EXPECT_THROW(writeKeyPair(generateKeyPair(), dir.path() / "release"), Error);
  EXPECT_EQ(boot::testing::readText(target), "keep");
}

TEST(PublishKeysPosix, PrivateKeyReadableByOthersIsRefused) {
  boot::testing::TempDir dir;
  const auto name = dir.path() / "release";
  writeKeyPair(generateKeyPair(), name);
  const std::filesystem::path key = name.string() + ".key.pem";
  const std::string pem = readPrivateKey(key).privateKeyPem;
  // Each mode grants reading to someone besides the owner: 0640 to the group, 0604 to others and
  // 0644 to both.
  for (mode_t mode : {mode_t{0640}, mode_t{0604}, mode_t{0644}}) {
    ASSERT_EQ(chmod(key.c_str(), mode), 0);
    EXPECT_EQ(boot::testing::failureOf([&] { readPrivateKey(key); }),
              key.string() + " can be read by other users; allow its owner only (chmod 600)")
        << mode;
  }
  // Only read permission for others counts: 0620 lets the group write but not read, and is
  // accepted.
  for (mode_t mode : {mode_t{0600}, mode_t{0400}, mode_t{0620}}) {
    ASSERT_EQ(chmod(key.c_str(), mode), 0);
    EXPECT_EQ(readPrivateKey(key).privateKeyPem, pem) << mode;
  }
}

TEST(PublishKeysPosix, TheDevelopmentKeyIsAcceptedReadableOnlyWhereItIsTrusted) {
  // Its private half is in the sources, so a copy readable by all hides
  // nothing; a build trusting another key refuses it like any other.
  boot::testing::TempDir dir;
  const auto key = dir.path() / "dev.key.pem";
  // The test works on a copy, so that chmod does not touch the key in the sources.
  boot::testing::writeText(key, boot::testing::readText(std::filesystem::path(ULVENOR_TEST_KEYS_DIR) / "dev-release.key.pem"));
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  const bool trusted = boot::testing::readText(std::filesystem::path(ULVENOR_TEST_KEYS_DIR) / "dev-release.pub.pem") ==
                       build::kReleasePublicKeyPem;
  // One comparison covers both kinds of build: reading must succeed where the key is trusted and
  // fail where it is not.
  EXPECT_EQ(boot::testing::failureOf([&] { readPrivateKey(key); }) == "(no failure)", trusted);
}

}  // namespace
}  // namespace ulvenor::boot::publish

#endif  // _WIN32
