#include "engine/self_update.h"

#include <system_error>

#include "base/error.h"
#include "base/version.h"
#include "engine/fetch_and_place.h"
#include "engine/fetch_plan.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/path_safety.h"
#include "platform/process.h"
#include "platform/text.h"
#include "release/digest.h"
#include "release/version_order.h"
#include "state/install_state.h"
#include "transfer/file_assembly.h"
#include "transfer/object_cache.h"

namespace ulvenor::boot {

namespace {

bool fileExists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// The version recorded for root/Ulvenor.exe; this program's own when none is.
std::string installedBootstrapperVersion(const Layout& layout) {
  std::optional<InstallState> state = readState(layout);
  if (state) {
    std::string recorded = state->textOr("bootstrapperVersion", "");
    if (!recorded.empty()) return recorded;
  }
  return kBootstrapperVersion;
}

// oldPath when it is free or can be freed; else a name of this process's own,
// because an older bootstrapper may still be running from oldPath.
std::filesystem::path freeOldPath(const std::filesystem::path& oldPath) {
  std::error_code ignored;
  std::filesystem::remove(oldPath, ignored);
  if (!fileExists(oldPath)) return oldPath;
  return processAsidePathFor(oldPath, currentProcessId());
}

void moveBackQuietly(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
  try {
    moveFileReplacing(from, to, true);
  } catch (const std::exception&) {
    // The failure being reported is the one that matters.
  }
}

// The offer's missing objects, or a delta from the installed bootstrapper,
// and what placing the offer takes on the disk.
BuildPlan bootstrapperPlan(const Layout& layout, const FileEntry& entry) {
  BuildPlan plan;
  for (const Chunk& chunk : entry.chunks) {
    if (objectExists(layout.objectsDir(), chunk.sha256)) continue;
    plan.missing.push_back(chunk);
    plan.missingBytes += chunk.size;
  }
  const std::filesystem::path installed = layout.bootstrapperExe();
  const ReferenceFinder installedBootstrapper = [&](const std::string& sha256, std::uint64_t size)
      -> std::optional<std::filesystem::path> {
    if (!fileHasDigest(installed, size, sha256)) return std::nullopt;
    return installed;
  };
  const std::vector<FileEntry> offer{entry};
  plan.fetches = chooseFetches({&offer}, plan.missing, installedBootstrapper);
  plan.downloadBytes = transferBytes(plan.fetches);
  plan.installBytes = entry.size;
  return plan;
}

}  // namespace

void replaceBootstrapper(const std::filesystem::path& target, const std::filesystem::path& newFile,
                         const std::filesystem::path& oldPath) {
  const std::filesystem::path aside = freeOldPath(oldPath);
  const bool targetExisted = fileExists(target);
  if (targetExisted) {
    try {
      moveFileReplacing(target, aside, false);
    } catch (const SystemError& failure) {
      throw Error("cannot move the old bootstrapper aside: " + errorCodeText(failure.code()));
    }
  }
  try {
    moveFileReplacing(newFile, target, true);
  } catch (const SystemError& failure) {
    // Never leave the installed path empty when the old program can go back.
    if (targetExisted) moveBackQuietly(aside, target);
    throw Error("cannot install the new bootstrapper: " + errorCodeText(failure.code()));
  }
}

bool updateBootstrapper(const Layout& layout, const ChannelRelease& release, const std::string& platform,
                        ReleaseClient& client, const CancelToken& cancel, Downloader::SessionFactory makeSession) {
  auto offered = release.bootstrapper.find(platform);
  // The version order ranks an empty name above numbers; an empty offer is never newer.
  if (offered == release.bootstrapper.end() || release.bootstrapperVersion.empty()) return false;
  const std::string installed = installedBootstrapperVersion(layout);
  if (!versionLess(installed, release.bootstrapperVersion)) return false;

  logMessage("info", "updating bootstrapper " + installed + " -> " + release.bootstrapperVersion);
  const FileEntry& entry = offered->second;
  Placement placement;
  placement.place = [&](const ObjectRefetch& refetch) {
    const std::filesystem::path fresh = layout.bootstrapperNew();
    placeRefetchingOnce(entry, layout.objectsDir(), refetch, [&] { assembleFile(entry, fresh, layout.objectsDir()); });
    replaceBootstrapper(layout.bootstrapperExe(), fresh, layout.bootstrapperOld());
  };
  BuildPlan plan = bootstrapperPlan(layout, entry);
  fetchAndPlace(layout, plan, ObjectServer{client.objectsBaseUrl(), std::move(makeSession), kSelfUpdateWorkers},
                placement, cancel);

  mutateState(layout, [&](InstallState& state) { state.setOrErase("bootstrapperVersion", release.bootstrapperVersion); });
  return true;
}

}  // namespace ulvenor::boot
