/*
 * Compares a channel file with what the install state remembers, and copies a manifest into that
 * state's terms. The two checks throw or return without changing anything; their recording
 * counterparts store, per channel, the values that later checks read. The functions work on the
 * InstallState they are handed and do not write it to disk themselves.
 */
#include "state/release_rules.h"

#include <algorithm>

#include "base/error.h"
#include "release/version_order.h"

namespace ulvenor::boot {

void checkSequence(const InstallState& state, const ChannelRelease& release) {
  const std::uint64_t seen = state.channelSequence(release.channel);
  // An equal sequence passes, so reading the same channel file again is no error: with 7 seen, 7
  // and 8 pass and 6 throws.
  if (release.sequence < seen) {
    throw Error("release channel file is older than one already seen (sequence " + std::to_string(release.sequence) +
                " < " + std::to_string(seen) + ")");
  }
}

void recordSequence(InstallState& state, const ChannelRelease& release) {
  // With 9 recorded and a release of 7, 9 stays; storing 7 would let an 8 through checkSequence
  // afterwards.
  state.setChannelSequence(release.channel, std::max(state.channelSequence(release.channel), release.sequence));
}

void checkExpiryKept(const InstallState& state, const ChannelRelease& release, bool alwaysRequired) {
  if (release.expires) return;
  if (alwaysRequired || state.channelExpiry(release.channel)) {
    throw Error("release channel file for " + release.channel + " has no expiry");
  }
}

void recordExpiry(InstallState& state, const ChannelRelease& release) {
  if (release.expires) state.setChannelExpiry(release.channel);
}

bool wantsRelease(const InstallState& state, const ChannelRelease& release) {
  const std::string current = state.textOr("current", "");
  if (release.version == current) return false;
  if (release.version == state.textOr("pending", "")) return false;
  if (state.isSkipped(release.version)) return false;
  // Must come before versionLess, which would otherwise be handed an empty version.
  if (current.empty()) return true;
  if (versionLess(current, release.version)) return true;
  return state.flagOr("channelChanged", false);  // a downgrade only right after a channel switch
}

void recordComponents(InstallState& state, const ReleaseManifest& manifest) {
  for (const Component& component : manifest.components) {
    state.setInstalledComponent(component.name, component.version, component.hash);
  }
}

VersionRecord versionRecordOf(const ReleaseManifest& manifest) {
  VersionRecord record;
  // A component name listed twice keeps the version listed last.
  for (const Component& component : manifest.components) record.components[component.name] = component.version;
  record.launch = manifest.launch.raw;
  record.icon = manifest.icon;
  return record;
}

}  // namespace ulvenor::boot
