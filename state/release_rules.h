// What an install does with verified release documents: refuse replays,
// decide whether a version is one to stage, and record what a manifest built.
#pragma once

#include "build_settings.h"
#include "release/channel_release.h"
#include "release/release_manifest.h"
#include "state/install_state.h"

namespace ulvenor::boot {

// Throws when the channel file is older than one this install already accepted.
void checkSequence(const InstallState& state, const ChannelRelease& release);
// Records the release's sequence as the one accepted for its channel; a larger
// one that another process recorded since this one read the state stays.
void recordSequence(InstallState& state, const ChannelRelease& release);
// Throws "release channel file for " + channel + " has no expiry" when the
// file carries no "expires" and either this install already accepted one that
// did for the channel, or `alwaysRequired` (the build setting by default).
void checkExpiryKept(const InstallState& state, const ChannelRelease& release,
                     bool alwaysRequired = build::kRequireChannelExpiry);
// Once a file with an expiry is accepted for a channel, every later one must
// carry one too: a file without it would never expire.
void recordExpiry(InstallState& state, const ChannelRelease& release);
// Whether the channel's version should be staged: not current, pending or
// skipped, and newer than current unless the user just switched channels.
bool wantsRelease(const InstallState& state, const ChannelRelease& release);

// Records the build hash of every component the manifest names.
void recordComponents(InstallState& state, const ReleaseManifest& manifest);
// The version record the manifest describes: its components, launch section
// and icon; not yet healthy, no launch attempts.
VersionRecord versionRecordOf(const ReleaseManifest& manifest);

}  // namespace ulvenor::boot
