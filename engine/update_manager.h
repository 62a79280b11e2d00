// Update check and staging for an installed root: is there an update on the
// install's channel, and if so, bring its files onto the disk next to the
// running version and record it as pending (or as current for a fresh install).
#pragma once

#include <cstdint>
#include <string>

#include "base/cancel_token.h"
#include "engine/release_client.h"
#include "release/channel_release.h"
#include "state/install_state.h"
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
      : layout_(layout), server_(std::move(server)), platform_(std::move(platform)),
        makeSession_(std::move(makeSession)) {}

  // Asks the server whether the channel has a release to stage. Throws what
  // the release client and the state file throw.
  UpdateCheck check(UpdateReporter& reporter, const CancelToken& cancel);
  // Stages the channel's release under the work lock (WorkBusy while another
  // process holds it). The staged version, or "" when there was nothing to
  // stage. A failure is recorded in the progress file and thrown.
  std::string stage(UpdateReporter& reporter, CancelToken& cancel, StageMode mode);
  // Returns when this bootstrapper is new enough for `minimum`; otherwise
  // installs the channel's bootstrapper and throws Relaunch, or throws TooOld.
  void requireBootstrapper(const std::string& minimum, const ChannelRelease& release, ReleaseClient& client,
                           const CancelToken& cancel);

 private:
  std::string stageUnderLock(UpdateReporter& reporter, CancelToken& cancel, StageMode mode);
  // Plans, downloads and builds the channel's release and records it.
  std::string stageRelease(UpdateReporter& reporter, CancelToken& cancel, StageMode mode, const InstallState& state,
                           const ChannelRelease& release, ReleaseClient& client);

  const Layout& layout_;
  const std::string server_;
  const std::string platform_;
  Downloader::SessionFactory makeSession_;
};

}  // namespace ulvenor::boot
