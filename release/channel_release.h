// The release-channel file: a channel's current release and where its manifests are.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "release/file_entry.h"

namespace ulvenor::boot {

// The delta method of manifest deltas this reader knows.
inline constexpr const char* kManifestDeltaMethod = "payload-patch";

// A manifest delta: an object holding one Zstandard frame of the new
// envelope's packed parts (release/envelope_parts.h) whose prefix is the
// payload of the manifest of `fromVersion`, the document with `fromSha256`
// and `fromSize` that an install keeps once it staged that version.
struct ManifestDelta {
  std::string fromVersion;
  std::string fromSha256;
  std::uint64_t fromSize = 0;
  EncodedObject object;
};

struct ManifestRef {
  std::string manifest;  // relative to the server base URL, under "manifests/"
  std::string sha256;    // of the signed manifest text as served
  std::uint64_t size = 0;
  // Encoded forms of the same document, each an object whose decoded parts
  // rebuild an envelope that must have `size` and `sha256`: "zstd" holds one
  // Zstandard frame of the packed parts, "deltas" the methods this reader
  // knows, in document order.
  std::optional<EncodedObject> zstd;
  std::vector<ManifestDelta> deltas;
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
