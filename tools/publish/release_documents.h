// The JSON documents of a release tree and their signed envelopes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "tools/publish/file_chunking.h"
#include "tools/publish/keys.h"
#include "tools/publish/object_packing.h"

namespace ulvenor::boot::publish {

struct ComponentFiles {
  std::string version;
  std::vector<StoredFile> files;
};

struct ManifestContent {
  std::string version;
  std::string platform;
  std::string minimumBootstrapperVersion;  // empty: none
  std::vector<StoredFile> files;
  std::map<std::string, ComponentFiles> components;
  Json launch;
  std::string icon;  // empty: none
  std::vector<PackListing> packs;
};

// A file entry: a file of one chunk is that chunk's object and needs no list.
Json fileEntryJson(const StoredFile& file);
Json manifestJson(const ManifestContent& content);

// Where documents live in a release tree.
std::string manifestRelativePath(const std::string& version, const std::string& platform);
std::filesystem::path channelFilePath(const std::filesystem::path& tree, const std::string& channel);

// The payload text that gets signed: two-space indented JSON and a line feed.
std::string documentText(const Json& document);
// An envelope signed with `key` and checked against its public half.
std::string signDocument(const std::string& payload, const KeyPair& key);
// The payload of an envelope signed by `publicKeyPem`; Error naming `label` otherwise.
std::string openEnvelope(const std::string& text, const std::string& label,
                         const std::string& publicKeyPem);
// The payload without any signature check, for housekeeping that only reads.
std::string unsealEnvelope(const std::string& text, const std::string& label);

}  // namespace ulvenor::boot::publish
