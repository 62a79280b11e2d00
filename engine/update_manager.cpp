/*
 * Checks a channel for a newer release and stages it. Both paths read the install state, fetch the
 * channel file and reject it if its sequence or expiry conflicts with that state. check then only
 * plans, to estimate the download, while stage does its work under the work lock and passes a
 * wanted release to stageRelease, which plans, fetches, builds and records it. The state read at
 * the start is a snapshot used for decisions; changes go through mutateState. A bootstrapper too
 * old for the release is dealt with before any of the release's files are downloaded.
 */
#include "engine/update_manager.h"

#include <chrono>
#include <system_error>

#include "base/clock.h"
#include "base/error.h"
#include "base/version.h"
#include "engine/fetch_and_place.h"
#include "engine/self_update.h"
#include "engine/version_builder.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/path_safety.h"
#include "release/version_order.h"
#include "state/cancel_request_watch.h"
#include "state/install_state.h"
#include "state/release_rules.h"
#include "state/stored_manifest.h"
#include "state/work_lock.h"

namespace ulvenor::boot {

namespace {

// Only a missing state is reported as not installed; an unreadable one surfaces as the Error from
// readState.
InstallState requireState(const Layout& layout) {
  std::optional<InstallState> state = readState(layout);
  if (!state) throw notInstalledError(layout);
  return std::move(*state);
}

// Every successful check advances "lastCheck", the channel's accepted
// sequence and whether its files carry an expiry, under the state lock so
// that a staging that accepted a newer channel file meanwhile is not undone.
void recordCheck(const Layout& layout, const ChannelRelease& release) {
  mutateState(layout, [&](InstallState& state) {
    state.setLastCheck(secondsSinceEpoch());
    recordSequence(state, release);
    recordExpiry(state, release);
  });
}

// The staged version's components, version entry and bookkeeping, as pending
// or, for a fresh install, as current.
void recordStaged(InstallState& state, const ReleaseManifest& manifest, const ChannelRelease& release,
                  StageMode mode) {
  // This is the state passed in by mutateState, not the snapshot the plan was made from, so
  // changes saved by others during the download survive.
  recordComponents(state, manifest);
  state.setVersionRecord(manifest.version, versionRecordOf(manifest));
  recordSequence(state, release);
  recordExpiry(state, release);
  state.setLastCheck(secondsSinceEpoch());
  state.setChannelChanged(false);
  if (mode == StageMode::Install)
    state.makeCurrent(manifest.version);
  else
    state.setOrErase("pending", manifest.version);
}

// A newer bootstrapper is welcome but never worth failing an update over.
void tryUpdateBootstrapper(const Layout& layout, const ChannelRelease& release, const std::string& platform,
                           ReleaseClient& client, const CancelToken& cancel,
                           const Downloader::SessionFactory& makeSession) {
  // An Error stops here, whereas requireBootstrapper calls updateBootstrapper directly and lets
  // its failures reach the caller.
  try {
    updateBootstrapper(layout, release, platform, client, cancel, makeSession);
  } catch (const Error& failure) {
    logWarning(std::string("bootstrapper update failed: ") + failure.what());
  }
}

}  // namespace

std::string UpdateManager::stageRelease(UpdateReporter& reporter, CancelToken& cancel, StageMode mode,
                                        const InstallState& state, const ChannelRelease& release,
                                        ReleaseClient& client) {
  const Layout& layout = layout_;
  const FetchedManifest fetched = client.fetchManifest(release, layout_, cancel);
  const ReleaseManifest& manifest = fetched.manifest;
  // The manifest carries a minimum of its own besides the one in the channel file, and it can only
  // be checked once the manifest is fetched. Doing so before planning avoids downloading a version
  // this program may not build.
  requireBootstrapper(manifest.minimumBootstrapperVersion, release, client, cancel);
  logMessage("info", "staging " + manifest.version + " from channel " + release.channel);

  const std::filesystem::path objectsDir = layout.objectsDir();
  // The cache is filled and then removed whole: never through a link out of the root.
  ensureInside(layout.root, objectsDir);
  VersionBuilder builder(layout, state, platform_);
  BuildPlan plan = builder.plan(manifest, objectsDir);
  reporter.setState("downloading", "Preparing");
  // planCopies and reuse must come before chooseFetches, so that content already on the disk is
  // not chosen for download.
  builder.planCopies(plan);
  builder.reuse(plan, objectsDir, cancel);
  builder.chooseFetches(plan);
  builder.prepareStaging(plan);
  logMessage("info", std::to_string(plan.components.size()) + " components to build");

  Placement placement;
  placement.reporter = &reporter;
  placement.downloadStatus = state.current().empty() ? "Downloading Ulvenor" : "Downloading update";
  placement.placeStatus = "Installing files";
  // Captures locals by reference, which holds because fetchAndPlace below is called while they are
  // all still alive.
  placement.place = [&](const ObjectRefetch& refetch) {
    BuildCallbacks callbacks;
    // The reporter still holds the token: a cancel request stops the build between files.
    callbacks.progress = [&](std::uint64_t placed) { reporter.progress(placed, plan.installBytes); };
    callbacks.refetch = refetch;
    builder.build(manifest, plan, objectsDir, cancel, callbacks);
    // Stored before the state is changed, so the state does not name a version whose manifest
    // failed to be written. rebuildState also depends on these stored manifests to find versions
    // again.
    storeManifest(layout, platform_, fetched.signedText, manifest.version);
    mutateState(layout, [&](InstallState& locked) { recordStaged(locked, manifest, release, mode); });
  };
  fetchAndPlace(layout, plan, ObjectServer{client.objectsBaseUrl(), makeSession_, kDownloadWorkers}, placement, cancel);

  // The staged version is already recorded by now, so an Error from the bootstrapper update does
  // not undo it.
  tryUpdateBootstrapper(layout, release, platform_, client, cancel, makeSession_);
  reporter.setState(mode == StageMode::Install ? "up-to-date" : "ready", "");
  logMessage("info", "staged " + manifest.version);
  return manifest.version;
}

// Takes no work lock, so it can run beside a staging; it builds nothing and writes only the
// bookkeeping in recordCheck.
UpdateCheck UpdateManager::check(UpdateReporter& reporter, const CancelToken& cancel) {
  reporter.setState("checking", "Checking for updates");
  const InstallState state = requireState(layout_);
  ReleaseClient client(server_, platform_, makeSession_());
  const ChannelRelease release = client.fetchChannel(state.textOr("channel", ""), cancel);
  checkSequence(state, release);
  checkExpiryKept(state, release);
  // Comes after both checks, so that a channel file they reject does not advance the recorded
  // sequence.
  recordCheck(layout_, release);

  UpdateCheck result;
  result.channel = state.textOr("channel", "");
  result.current = state.current();
  result.pending = state.textOr("pending", "");
  result.latest = release.version;
  result.available = wantsRelease(state, release);
  if (result.available) {
    FetchedManifest fetched = client.fetchManifest(release, layout_, cancel);
    VersionBuilder builder(layout_, state, platform_);
    BuildPlan plan = builder.plan(fetched.manifest, layout_.objectsDir());
    // What the update will copy from the installed version costs no download.
    builder.planCopies(plan);
    builder.chooseFetches(plan);
    result.downloadBytes = plan.downloadBytes;
  }

  reporter.setVersions(result.channel, result.current, result.latest);
  // A wanted release outranks a pending one: with 1.3 pending and 1.4 wanted the outcome is
  // "available", and with 1.3 pending and nothing wanted it is "ready".
  const char* outcome = result.available ? "available" : !result.pending.empty() ? "ready" : "up-to-date";
  reporter.setState(outcome, "");
  return result;
}

// Returns the staged version, or an empty string when the channel has nothing wanted.
std::string UpdateManager::stage(UpdateReporter& reporter, CancelToken& cancel, StageMode mode) {
  return runUnderWorkLock(layout_, reporter, cancel, [&] { return stageUnderLock(reporter, cancel, mode); });
}

std::string UpdateManager::stageUnderLock(UpdateReporter& reporter, CancelToken& cancel, StageMode mode) {
  reporter.setState("checking", "Checking for updates");
  // Read only once the work lock is held, so the result of a staging that has just finished is
  // seen.
  const InstallState state = requireState(layout_);
  ReleaseClient client(server_, platform_, makeSession_());
  const ChannelRelease release = client.fetchChannel(state.textOr("channel", ""), cancel);
  checkSequence(state, release);
  checkExpiryKept(state, release);
  reporter.setVersions(state.textOr("channel", ""), state.current(), release.version);
  requireBootstrapper(release.minimumBootstrapperVersion, release, client, cancel);

  if (!wantsRelease(state, release)) {
    // Needed on this path alone: when a release is staged, recordStaged saves the same bookkeeping
    // together with the version, and a staging that fails before that leaves it untouched.
    recordCheck(layout_, release);
    tryUpdateBootstrapper(layout_, release, platform_, client, cancel, makeSession_);
    reporter.setState(state.textOr("pending", "").empty() ? "up-to-date" : "ready", "");
    return "";
  }
  return stageRelease(reporter, cancel, mode, state, release, client);
}

// Returns only when this program is new enough; otherwise it throws. With 2.0 running and a
// minimum of 2.1, an offer of 2.2 is installed and Relaunch thrown, while an offer of 2.0 leads to
// TooOld.
void UpdateManager::requireBootstrapper(const std::string& minimum, const ChannelRelease& release,
                                        ReleaseClient& client, const CancelToken& cancel) {
  if (minimum.empty() || !versionLess(kBootstrapperVersion, minimum)) return;
  // The empty test is needed because the version order ranks an empty name above numbers, so a
  // missing offer would otherwise seem new enough.
  const bool offersEnough = !release.bootstrapperVersion.empty() && !versionLess(release.bootstrapperVersion, minimum);
  if (offersEnough && updateBootstrapper(layout_, release, platform_, client, cancel, makeSession_)) {
    throw Relaunch();
  }
  throw TooOld("Ulvenor " + release.version + " needs installer " + minimum + " or newer (this is " + kBootstrapperVersion +
               "). Download the latest Ulvenor installer.");
}

}  // namespace ulvenor::boot
