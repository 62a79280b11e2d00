// Shared by the engine's tests: signed release trees served by the fake
// server, and a progress interface that remembers what it was told.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/progress_ui.h"
#include "tests/unit/test_support.h"
#include "tests/unit/transfer_test_http_session.h"
#include "tools/publish/release_tree.h"

namespace ulvenor::boot::testing {

inline const std::string kTestServer = "https://releases.test/";

using ReleaseFiles = std::map<std::string, std::string>;  // "/" path -> content

// Publishes a release of `files` (executable "app.exe") to `channel` of the
// tree with the dev key, then serves every file of the tree at kTestServer.
inline void publishAndServe(const std::filesystem::path& tree, const std::filesystem::path& inputs,
                            FakeHttpServer& server, const std::string& version, const ReleaseFiles& files,
                            const std::function<void(publish::ReleaseRequest&)>& adjust = {},
                            const std::string& channel = "stable") {
  std::filesystem::path input = inputs / ("app-" + version);
  for (const auto& [path, content] : files) writeText(input / path, content);
  publish::ReleaseRequest request;
  request.keyFile = std::filesystem::path(ULVENOR_TEST_KEYS_DIR) / "dev-release.key.pem";
  request.channel = channel;
  request.version = version;
  request.appFolder = input;
  request.executable = "app.exe";
  request.tree = tree;
  if (adjust) adjust(request);
  publish::publishRelease(request);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
    if (entry.is_regular_file())
      server.serve(kTestServer + entry.path().lexically_relative(tree).generic_string(), readText(entry.path()));
  }
}

inline FakeResponse notFound() {
  FakeResponse response;
  response.status = 404;
  return response;
}

// Keeps the title and status lines; runs a hook on each status line.
class RecordingUi final : public ProgressUi {
 public:
  void begin(std::string_view title) override { titles.emplace_back(title); }
  void setStatus(std::string_view text) override {
    statuses.emplace_back(text);
    if (onStatus) onStatus(text);
  }
  void setProgress(std::uint64_t, std::uint64_t) override {}
  bool isCancelled() override { return false; }
  bool confirm(std::string_view) override { return true; }
  void showError(std::string_view) override {}
  void finish() override { ++finished; }

  std::vector<std::string> titles;
  std::vector<std::string> statuses;
  int finished = 0;
  std::function<void(std::string_view)> onStatus;
};

}  // namespace ulvenor::boot::testing
