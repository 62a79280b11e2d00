// An install made by hand and a scripted release server holding its release,
// for repair tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/repair.h"
#include "release/digest.h"
#include "state/update_reporter.h"
#include "tests/unit/engine_test_release.h"
#include "tests/unit/test_support.h"
#include "tests/unit/transfer_test_http_session.h"

namespace ulvenor::boot::testing {

// Must end in a slash, because manifestUrl() and objectUrl() append their relative paths straight
// to it.
inline const std::string kRepairServer = "https://releases.test/ulvenor/";

class RepairTest : public ::testing::Test {
 protected:
  RepairTest() {
    installByHand(layout_, release_);
    server_.serve(manifestUrl(), release_.signedText());
    // The chunk shared by app.exe and core.dll is visited twice, both times with the same URL and
    // bytes, so five visits give four distinct objects.
    release_.forEachChunk([&](const std::string& bytes) { server_.serve(objectUrl(bytes), bytes); });
  }

  RepairResult runRepair() {
    return repair(layout_, kRepairServer, kTestPlatform, reporter_, cancel_, [this] { return server_.makeSession(); });
  }

  std::string manifestUrl() const {
    return kRepairServer + "manifests/" + release_.version + "-" + kTestPlatform + ".json";
  }
  static std::string objectUrl(const std::string& bytes) { return kRepairServer + "objects/" + sha256Hex(bytes); }

  std::filesystem::path appPath() const { return layout_.versionDir("1.0") / "bin" / "app.exe"; }
  std::filesystem::path corePath() const { return layout_.componentDir("runtime", "6.5") / "core.dll"; }

  TempDir dir_;
  // Members are initialised in the order of declaration: layout_ needs dir_, release_ needs
  // shared_ and tail_, and reporter_ needs layout_.
  Layout layout_{dir_.path() / "Ulvenor"};
  // app.exe and core.dll share their first chunk; core.dll's second is its own.
  const std::string shared_ = std::string(40, 's');
  const std::string tail_ = std::string(24, 't');
  // Chunk sizes must add up to the content, since chunksOf() cuts by them alone: app.exe is 40 + 4
  // = 44 bytes and core.dll 40 + 24 = 64. The empty list makes readme.txt one chunk of 7.
  TestRelease release_{"1.0",
                       {{"bin/app.exe", shared_ + "app!", {40, 4}}, {"readme.txt", "read me", {}}},
                       {{"runtime", "6.5", {{"core.dll", shared_ + tail_, {40, 24}}}}}};
  FakeHttpServer server_;
  UpdateReporter reporter_{layout_, nullptr};
  CancelToken cancel_;
};

}  // namespace ulvenor::boot::testing
