// The operations on a release tree: publish, promote, verify, collect garbage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/publish/chunker.h"
#include "tools/publish/encoding_options.h"
#include "tools/publish/validity.h"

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
  EncodingOptions encoding;
  std::uint64_t validDays = kDefaultValidDays;  // the channel file expires this many days after signing
  std::filesystem::path tree;
};

struct ReleaseSummary {
  std::uint64_t sequence = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t newObjects = 0;
  std::uint64_t newObjectBytes = 0;
  std::uint64_t newEncodedObjects = 0;  // compressed objects and deltas written now
  std::uint64_t newEncodedBytes = 0;
  std::uint64_t deltas = 0;  // listed in the manifest
  std::uint64_t newPacks = 0;  // packs of small objects written now
  std::uint64_t newPackBytes = 0;
};

// Objects first, then the manifest, then the channel file, each written under
// a temporary name and renamed, so a served channel file never names anything
// missing. Everything about the input is checked before the first write.
ReleaseSummary publishRelease(const ReleaseRequest& request);

// Points channel `to` at the release channel `from` carries, valid for
// `validDays` days, with the version `to` carried before in front of its
// history; returns its new sequence.
std::uint64_t promoteChannel(const std::filesystem::path& keyFile, const std::string& from,
                             const std::string& to, const std::filesystem::path& tree,
                             std::uint64_t validDays = kDefaultValidDays);

struct ChannelRefresh {
  std::uint64_t sequence = 0;
  std::uint64_t expires = 0;  // seconds since 1970-01-01 UTC
};
// Signs the channel's current file again, unchanged but for the next sequence
// and an expiry `validDays` days from now, so that installs keep believing
// it; meant for a scheduled job. Error when the channel has no file or its
// file does not verify with the key's public half.
ChannelRefresh refreshChannel(const std::filesystem::path& keyFile, const std::string& channel,
                              std::uint64_t validDays, const std::filesystem::path& tree);

struct TreeFindings {
  std::vector<std::string> problems;  // each makes the tree unfit to serve; none when it is sound
  std::vector<std::string> warnings;  // what installs accept, though they should not have to
};
// Every problem and warning found in the tree, one message each.
TreeFindings verifyTree(const std::string& publicKeyPem, const std::filesystem::path& tree);

struct GarbageReport {
  std::vector<std::string> removed;  // object names
  std::uint64_t bytes = 0;
};
// Removes (or with dryRun only lists) objects no manifest or channel file names.
GarbageReport collectGarbage(const std::filesystem::path& tree, bool dryRun);

}  // namespace ulvenor::boot::publish
