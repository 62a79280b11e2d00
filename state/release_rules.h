// What an install does with a verified channel release: refuse replays, and
// decide whether its version is one to stage.
#pragma once

#include "release/channel_release.h"
#include "state/install_state.h"

namespace ulvenor::boot {

// Throws when the channel file is older than one this install already accepted.
void checkSequence(const InstallState& state, const ChannelRelease& release);
// Records the release's sequence as the one accepted for its channel; a larger
// one that another process recorded since this one read the state stays.
void recordSequence(InstallState& state, const ChannelRelease& release);
// Whether the channel's version should be staged: not current, pending or
// skipped, and newer than current unless the user just switched channels.
bool wantsRelease(const InstallState& state, const ChannelRelease& release);

}  // namespace ulvenor::boot
