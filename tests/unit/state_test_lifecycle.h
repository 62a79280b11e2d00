// Install roots written by hand for the version lifecycle tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/text.h"
#include "state/install_state.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {

// The members every hand-written state shares, with the test's own on top.
inline Json withBase(const char* members) {
  Json document = Json::parse(R"({"schema": 1, "channel": "stable", "platform": "win-x86_64"})");
  document.update(Json::parse(members));
  return document;
}

inline void installState(const Layout& layout, const char* members) {
  writeState(InstallState(withBase(members)), layout);
}

// Sorted names of a directory's entries, links included.
inline std::vector<std::string> entryNames(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(pathToUtf8(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Log lines reach standard error as "ulvenor: " + message while the log is verbose.
class LogCapture {
 public:
  LogCapture() {
    setVerbose(true);
    ::testing::internal::CaptureStderr();
  }
  ~LogCapture() {
    if (!taken_) take();
  }
  std::string take() {
    taken_ = true;
    setVerbose(false);
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

class LifecycleTest : public ::testing::Test {
 protected:
  void makeVersionDirs(const std::vector<std::string>& versions) {
    for (const auto& version : versions) std::filesystem::create_directories(layout.versionDir(version));
  }

  testing::TempDir dir;
  Layout layout{dir.path() / "root"};
};

}  // namespace ulvenor::boot
