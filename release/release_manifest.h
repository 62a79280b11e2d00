// The release manifest: one release of the application for one platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "release/file_entry.h"
#include "release/launch_spec.h"
#include "release/object_packs.h"

namespace ulvenor::boot {

struct Component {
  std::string name;
  std::string version;
  std::vector<FileEntry> files;
  std::string hash;  // componentHash(files)
};

struct ReleaseManifest {
  std::string version;
  std::string platform;
  std::string minimumBootstrapperVersion;
  std::vector<FileEntry> files;
  std::vector<Component> components;  // ascending by name
  LaunchSpec launch;
  std::string icon;  // empty when none
  std::vector<Pack> packs;  // empty when none
};

// Parses a verified manifest payload. An empty `expectedVersion` accepts any valid version.
ReleaseManifest parseReleaseManifest(std::string_view bytes, std::string_view expectedVersion,
                                     std::string_view expectedPlatform);
// Fingerprint of a component's paths, sizes, digests and executable flags,
// independent of the order of the entries.
std::string componentHash(const std::vector<FileEntry>& files);

}  // namespace ulvenor::boot
