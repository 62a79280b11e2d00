// Update check and staging for an installed root: is there an update on the
// install's channel, and if so, bring its files onto the disk next to the
// running version and record it as pending (or as current for a fresh install).
#pragma once

#include <cstdint>
#include <string>

#include "app/cancel_token.h"
#include "release/channel_release.h"
#include "release/release_client.h"
#include "state/layout.h"
#include "state/update_reporter.h"
#include "transfer/downloader.h"

namespace ulvenor::boot {

enum class StageMode { Update = 0, Install = 1 };

struct UpdateCheck {
  std::string channel;
  std::string current;
  std::string latest;
  std::string pending;
  bool available = false;
  std::uint64_t downloadBytes = 0;
};

class UpdateManager {
 public:
  // makeSession opens the HTTPS sessions of the release client and the
  // downloader's workers; tests hand in scripted ones.
  UpdateManager(const Layout& layout, std::string server, std::string platform,
                Downloader::SessionFactory makeSession = makeHttpSession)
      : layout(layout), server(std::move(server)), platform(std::move(platform)),
        makeSession_(std::move(makeSession)) {}

  UpdateCheck check(UpdateReporter& reporter, const CancelToken& cancel);
  // The staged version, or "" when there was nothing to stage.
  std::string stage(UpdateReporter& reporter, CancelToken& cancel, StageMode mode);
  // Returns when this bootstrapper is new enough for `minimum`; otherwise
  // installs the channel's bootstrapper and throws Relaunch, or throws TooOld.
  void requireBootstrapper(const std::string& minimum, const ChannelRelease& release, ReleaseClient& client,
                           const CancelToken& cancel);

  const Layout& layout;
  const std::string server;
  const std::string platform;

 private:
  Downloader::SessionFactory makeSession_;
};

}  // namespace ulvenor::boot
