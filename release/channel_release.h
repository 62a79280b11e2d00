// The release-channel file: a channel's current release and where its manifests are.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "release/file_entry.h"

namespace ulvenor::boot {

struct ManifestRef {
  std::string manifest;  // relative to the server base URL, under "manifests/"
  std::string sha256;    // of the signed manifest text as served
  std::uint64_t size = 0;
};

struct ChannelRelease {
  std::string channel;
  std::uint64_t sequence = 0;
  std::string version;
  std::string minimumBootstrapperVersion;  // empty when none
  std::map<std::string, ManifestRef> platforms;
  std::string bootstrapperVersion;  // empty without a bootstrapper section
  std::map<std::string, FileEntry> bootstrapper;
  std::optional<std::uint64_t> expires;  // seconds since 1970-01-01 UTC; none: never
};

// Parses a verified channel payload; the document must name `expectedChannel`.
ChannelRelease parseChannelRelease(std::string_view bytes, std::string_view expectedChannel);

}  // namespace ulvenor::boot
