// What an install does with verified release documents: refuse replays,
// decide whether a version is one to stage, and record what a manifest built.
#pragma once

#include "release/channel_release.h"
#include "release/release_manifest.h"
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

// Records the build hash of every component the manifest names.
void recordComponents(InstallState& state, const ReleaseManifest& manifest);
// The version record the manifest describes: its components, launch section
// and icon; not yet healthy, no launch attempts.
VersionRecord versionRecordOf(const ReleaseManifest& manifest);

}  // namespace ulvenor::boot
