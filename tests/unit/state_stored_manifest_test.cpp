/*
 * Checks how a signed release manifest is kept under the install root and read back, with a
 * temporary directory as that root. storeManifest writes the text it is given without judging it,
 * which lets the tests plant bad files through the same call. loadStoredManifest does the checking
 * and answers with an empty optional and a log line, which loggedBy captures so that the causes
 * can be told apart.
 */
#include "state/stored_manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "log/log.h"
#include "tests/unit/release_test_support.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

// What the log echoes to standard error while `fn` runs.
template <typename Fn>
std::string loggedBy(Fn&& fn) {
  // Without verbose logging nothing would reach standard error to be captured.
  setVerbose(true);
  ::testing::internal::CaptureStderr();
  // fn has to return normally, because the lines after it end the capture and switch the echo off
  // again.
  fn();
  std::string text = ::testing::internal::GetCapturedStderr();
  setVerbose(false);
  return text;
}

TEST(StoredManifest, StoresTheSignedTextAndReadsItBack) {
  testing::TempDir dir;
  const Layout layout{dir.path()};
  const std::string signedText = testing::signWithDevKey(testing::releaseFixture("manifest.json"));
  storeManifest(layout, testing::kTestPlatform, signedText, "2.4.1");
  // The file holds the signed text byte for byte, not a manifest serialised anew, so its signature
  // can be checked again on loading.
  EXPECT_EQ(testing::readText(dir.path() / "manifests" / "2.4.1-win-x86_64.json"), signedText);
  const auto manifest = loadStoredManifest(layout, testing::kTestPlatform, "2.4.1");
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->version, "2.4.1");
  EXPECT_EQ(manifest->launch.executable, "bin/Ulvenor.exe");
}

TEST(StoredManifest, MissingFileGivesNothingAndAWarning) {
  testing::TempDir dir;
  const Layout layout{dir.path()};
  std::optional<ReleaseManifest> manifest;
  const std::string log = loggedBy([&] { manifest = loadStoredManifest(layout, testing::kTestPlatform, "3.0"); });
  EXPECT_FALSE(manifest.has_value());
  EXPECT_NE(log.find("stored manifest for 3.0 is unusable: cannot read "), std::string::npos) << log;
}

TEST(StoredManifest, UnusableFilesGiveNothing) {
  testing::TempDir dir;
  const Layout layout{dir.path()};
  const std::string manifest = testing::releaseFixture("manifest.json");
  Json tampered = Json::parse(testing::signWithDevKey(manifest));
  // The added newline leaves the payload valid JSON, so it is the signature that has to give the
  // change away.
  tampered["payload"] = encodeBase64(manifest + "\n");
  Json newer = Json::parse(manifest);
  // Signed after this edit, so the signature holds and the schema check is reached.
  newer["schema"] = 2;

  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {manifest, "stored manifest is missing \"format\""},  // unsigned
      {tampered.dump(), "stored manifest has an invalid signature"},
      {testing::signWithDevKey(newer.dump()),
       "release manifest uses schema 2; this Ulvenor installer is too old to read it"},
  };
  for (const auto& c : cases) {
    // Each round overwrites the same file, so a case sees only its own text.
    storeManifest(layout, testing::kTestPlatform, c.text, "2.4.1");
    std::optional<ReleaseManifest> loaded;
    const std::string log = loggedBy([&] { loaded = loadStoredManifest(layout, testing::kTestPlatform, "2.4.1"); });
    EXPECT_FALSE(loaded.has_value()) << c.message;
    EXPECT_NE(log.find("stored manifest for 2.4.1 is unusable: " + c.message), std::string::npos) << log;
  }
  // Stored under another version's name, it is not that version's manifest.
  storeManifest(layout, testing::kTestPlatform, testing::signWithDevKey(manifest), "2.4.2");
  const std::string log = loggedBy([&] { EXPECT_FALSE(loadStoredManifest(layout, testing::kTestPlatform, "2.4.2")); });
  EXPECT_NE(log.find("release manifest is for version 2.4.1, expected 2.4.2"), std::string::npos) << log;
}

}  // namespace
}  // namespace ulvenor::boot
