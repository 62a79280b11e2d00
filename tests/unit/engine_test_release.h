// Small releases for engine tests: file contents cut into chunks at given
// sizes, turned into a manifest signed for real with the dev key, and
// installed by hand into a root the way staging leaves it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "release/digest.h"
#include "release/release_manifest.h"
#include "state/install_state.h"
#include "state/layout.h"
#include "state/stored_manifest.h"
#include "tests/unit/release_test_support.h"
#include "tests/unit/test_support.h"
#include "transfer/object_cache.h"

namespace ulvenor::boot::testing {

struct TestFile {
  std::string path;
  std::string content;
  std::vector<std::size_t> chunkSizes;  // empty: one chunk holding the whole file
};

struct TestComponent {
  std::string name;
  std::string version;
  std::vector<TestFile> files;
};

// The bytes of each chunk of a file, in order.
inline std::vector<std::string> chunksOf(const TestFile& file) {
  if (file.content.empty()) return {};
  if (file.chunkSizes.empty()) return {file.content};
  std::vector<std::string> chunks;
  std::size_t offset = 0;
  for (std::size_t size : file.chunkSizes) {
    chunks.push_back(file.content.substr(offset, size));
    offset += size;
  }
  return chunks;
}

inline Json fileEntryJson(const TestFile& file) {
  Json entry = {{"path", file.path}, {"size", file.content.size()}, {"sha256", sha256Hex(file.content)}};
  Json chunks = Json::array();
  for (const std::string& chunk : chunksOf(file)) {
    chunks.push_back({{"sha256", sha256Hex(chunk)}, {"size", chunk.size()}});
  }
  entry["chunks"] = chunks;
  return entry;
}

inline Json fileListJson(const std::vector<TestFile>& files) {
  Json list = Json::array();
  for (const TestFile& file : files) list.push_back(fileEntryJson(file));
  return list;
}

struct TestRelease {
  std::string version;
  std::vector<TestFile> files;  // the first one is launched
  std::vector<TestComponent> components;

  Json manifestJson() const {
    Json components_ = Json::object();
    for (const TestComponent& component : components) {
      components_[component.name] = {{"version", component.version}, {"files", fileListJson(component.files)}};
    }
    return {{"schema", 1},
            {"version", version},
            {"platform", kTestPlatform},
            {"files", fileListJson(files)},
            {"components", components_},
            {"launch", {{"executable", files.front().path}}}};
  }
  std::string signedText() const { return signWithDevKey(manifestJson().dump(2) + "\n"); }
  ReleaseManifest parsed() const { return parseReleaseManifest(manifestJson().dump(), version, kTestPlatform); }

  // Every chunk of every file, with its bytes.
  void forEachChunk(const std::function<void(const std::string& bytes)>& visit) const {
    for (const TestFile& file : files) {
      for (const std::string& chunk : chunksOf(file)) visit(chunk);
    }
    for (const TestComponent& component : components) {
      for (const TestFile& file : component.files) {
        for (const std::string& chunk : chunksOf(file)) visit(chunk);
      }
    }
  }
};

// Puts every object of the release into the cache, as a finished download would.
inline void fillCache(const std::filesystem::path& objectsDir, const TestRelease& release) {
  release.forEachChunk([&](const std::string& bytes) {
    const auto path = objectPath(objectsDir, sha256Hex(bytes));
    std::filesystem::create_directories(path.parent_path());
    writeText(path, bytes);
  });
}

inline void writeFiles(const std::filesystem::path& directory, const std::vector<TestFile>& files) {
  for (const TestFile& file : files) {
    const auto path = directory / file.path;
    std::filesystem::create_directories(path.parent_path());
    writeText(path, file.content);
  }
}

// Writes the release's directories and stored manifest and records it in the
// state as the current, healthy version, creating install.json if needed.
inline void installByHand(const Layout& layout, const TestRelease& release) {
  writeFiles(layout.versionDir(release.version), release.files);
  for (const TestComponent& component : release.components) {
    writeFiles(layout.componentDir(component.name, component.version), component.files);
  }
  storeManifest(layout, kTestPlatform, release.signedText(), release.version);
  if (!readState(layout)) writeState(newState("stable", kTestPlatform), layout);
  const ReleaseManifest manifest = release.parsed();
  mutateState(layout, [&](InstallState& state) {
    VersionRecord record;
    for (const Component& component : manifest.components) {
      state.setInstalledComponent(component.name, component.version, component.hash);
      record.components[component.name] = component.version;
    }
    record.launch = manifest.launch.raw;
    record.healthy = true;
    state.setVersionRecord(release.version, record);
    state.makeCurrent(release.version);
  });
}

}  // namespace ulvenor::boot::testing
