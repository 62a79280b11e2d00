// The only component that asks the release server for release metadata: it
// fetches channel files and manifests, checks them against what vouches for
// them, verifies their signatures and parses them.
#pragma once

#include <memory>
#include <string>

#include "base/cancel_token.h"
#include "engine/manifest_document.h"
#include "release/channel_release.h"
#include "release/release_manifest.h"
#include "state/layout.h"
#include "transfer/http_session.h"

namespace ulvenor::boot {

inline constexpr std::uint64_t kChannelFileLimit = 1ull << 20;  // 1 MiB
inline constexpr std::uint64_t kManifestLimit = 64ull << 20;    // 64 MiB

struct FetchedManifest {
  ReleaseManifest manifest;
  std::string signedText;  // exactly as served; this is what gets stored
};

// Used by one thread at a time; objectsBaseUrl may be read from any thread.
class ReleaseClient {
 public:
  // Opens the system's HTTPS client (NetworkError when it cannot be started).
  ReleaseClient(std::string baseUrl, std::string platform);
  // Fetches through the given session instead.
  ReleaseClient(std::string baseUrl, std::string platform, std::unique_ptr<HttpSession> session);

  ChannelRelease fetchChannel(const std::string& name, const CancelToken& cancel);
  // The manifest the channel release names for this client's platform, by
  // its compressed form when the channel lists one (engine/manifest_document.h).
  FetchedManifest fetchManifest(const ChannelRelease& release, const CancelToken& cancel);
  // The same, first trying the deltas from manifests stored in `layout`.
  FetchedManifest fetchManifest(const ChannelRelease& release, const Layout& layout, const CancelToken& cancel);
  // The manifest of an explicit version; only its signature vouches for it.
  FetchedManifest fetchManifestVersion(const std::string& version, const CancelToken& cancel);

  std::string objectsBaseUrl() const { return baseUrl_ + "objects/"; }
  const std::string& baseUrl() const { return baseUrl_; }
  const std::string& platform() const { return platform_; }

 private:
  FetchedManifest fetchNamedManifest(const ChannelRelease& release, const DeltaReference& reference,
                                     const CancelToken& cancel);

  std::string baseUrl_;  // always ends in "/"
  std::string platform_;
  std::unique_ptr<HttpSession> session_;
};

}  // namespace ulvenor::boot
