// The operations on a release tree: publish, promote, verify, collect garbage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/publish/chunker.h"

namespace ulvenor::boot::publish {

struct ComponentInput {
  std::string name;
  std::string version;
  std::filesystem::path folder;
};

struct ReleaseRequest {
  std::filesystem::path keyFile;
  std::string channel;
  std::string version;
  std::string platform = "win-x86_64";
  std::filesystem::path appFolder;
  std::vector<ComponentInput> components;
  std::string executable;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::pair<std::string, std::string>> prependPaths;  // repeated names extend one list
  std::string icon;
  std::string minimumBootstrapperVersion;
  std::filesystem::path bootstrapperExe;  // empty: none offered
  std::string bootstrapperVersion;
  ChunkSizes chunkSizes;
  std::filesystem::path tree;
};

struct ReleaseSummary {
  std::uint64_t sequence = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t newObjects = 0;
  std::uint64_t newObjectBytes = 0;
};

// Objects first, then the manifest, then the channel file, each written under
// a temporary name and renamed, so a served channel file never names anything
// missing. Everything about the input is checked before the first write.
ReleaseSummary publishRelease(const ReleaseRequest& request);

// Points channel `to` at the release channel `from` carries; returns its new sequence.
std::uint64_t promoteChannel(const std::filesystem::path& keyFile, const std::string& from,
                             const std::string& to, const std::filesystem::path& tree);

// Every problem found in the tree, one message each; empty when it is sound.
std::vector<std::string> verifyTree(const std::string& publicKeyPem, const std::filesystem::path& tree);

struct GarbageReport {
  std::vector<std::string> removed;  // object names
  std::uint64_t bytes = 0;
};
// Removes (or with dryRun only lists) objects no manifest or channel file names.
GarbageReport collectGarbage(const std::filesystem::path& tree, bool dryRun);

}  // namespace ulvenor::boot::publish
