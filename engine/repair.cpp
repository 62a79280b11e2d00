#include "engine/repair.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "base/error.h"
#include "base/work_pool.h"
#include "engine/fetch_and_place.h"
#include "engine/release_client.h"
#include "engine/state_rebuild.h"
#include "engine/version_builder.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/path_safety.h"
#include "platform/text.h"
#include "release/digest.h"
#include "state/install_state.h"
#include "state/release_rules.h"
#include "state/stored_manifest.h"
#include "state/work_lock.h"
#include "transfer/file_assembly.h"
#include "transfer/object_cache.h"

namespace ulvenor::boot {

namespace fs = std::filesystem;

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(100);

unsigned verificationThreads() {
  return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

// The stored manifest when it is usable, else the server's, which is then stored.
ReleaseManifest loadManifest(const Layout& layout, ReleaseClient& client, const std::string& platform,
                             const std::string& version, const CancelToken& cancel) {
  if (auto stored = loadStoredManifest(layout, platform, version)) return std::move(*stored);
  FetchedManifest fetched = client.fetchManifestVersion(version, cancel);
  storeManifest(layout, platform, fetched.signedText, version);
  return std::move(fetched.manifest);
}

void addItems(const std::vector<FileEntry>& files, const fs::path& directory, std::vector<RepairItem>& items) {
  for (const FileEntry& file : files) items.push_back({std::cref(file), directory / safeRelativePath(file.path)});
}

// The version's own files first, then each component's, in manifest order.
std::vector<RepairItem> repairItems(const Layout& layout, const ReleaseManifest& manifest,
                                    const std::string& version) {
  std::vector<RepairItem> items;
  addItems(manifest.files, layout.versionDir(version), items);
  for (const Component& component : manifest.components) {
    addItems(component.files, layout.componentDir(component.name, component.version), items);
  }
  return items;
}

// Every chunk occurrence of the broken files that the cache lacks.
BuildPlan missingObjects(const std::vector<RepairItem>& broken, const fs::path& objectsDir) {
  BuildPlan plan;
  for (const RepairItem& item : broken) {
    for (const Chunk& chunk : item.entry.get().chunks) {
      if (objectExists(objectsDir, chunk.sha256)) continue;
      plan.missing.push_back(chunk);
      plan.missingBytes += chunk.size;
      plan.downloadBytes += transferBytes(chunk);
    }
  }
  return plan;
}

// One move, so the file is always either the damaged one or the verified new one.
void replaceFile(const Layout& layout, const RepairItem& item, const fs::path& objectsDir,
                 const ObjectRefetch& refetch) {
  const fs::path temporary = repairTemporaryFor(item.path);
  ensureInside(layout.root, temporary);
  placeRefetchingOnce(item.entry, objectsDir, refetch, [&] { assembleFile(item.entry, temporary, objectsDir); });
  try {
    renameReplacing(temporary, item.path);
  } catch (const SystemError&) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw Error("cannot replace " + pathToUtf8(item.path) + " (close Ulvenor and try again)");
  }
}

// Brings the objects of the broken files into the cache and replaces the
// files; returns the bytes that had to be downloaded.
std::uint64_t rebuild(const Layout& layout, const InstallState& state, const std::string& platform,
                      const ReleaseClient& client, const std::vector<RepairItem>& broken,
                      UpdateReporter& reporter, const CancelToken& cancel,
                      const Downloader::SessionFactory& makeSession) {
  const fs::path objectsDir = layout.objectsDir();
  // The cache is filled and then removed whole: never through a link out of the root.
  ensureInside(layout.root, objectsDir);
  BuildPlan plan = missingObjects(broken, objectsDir);
  VersionBuilder(layout, state, platform).reuse(plan, objectsDir, cancel);
  for (const Chunk& chunk : plan.missing) plan.fetches.push_back(FetchItem{chunk, std::nullopt, {}, {}});

  Placement placement;
  placement.reporter = &reporter;
  placement.downloadStatus = "Downloading missing files";
  placement.placeStatus = "Repairing files";
  placement.place = [&](const ObjectRefetch& refetch) {
    for (const RepairItem& item : broken) replaceFile(layout, item, objectsDir, refetch);
  };
  fetchAndPlace(layout, plan, ObjectServer{client.objectsBaseUrl(), makeSession, kDownloadWorkers}, placement, cancel);
  return plan.downloadBytes;
}

// Repair leaves the state describing what is on disk: the components it
// checked, and a record for the version if it had none.
void recordInstall(const Layout& layout, const ReleaseManifest& manifest, const std::string& version) {
  mutateState(layout, [&](InstallState& state) {
    recordComponents(state, manifest);
    if (state.versionRecord(version)) return;
    VersionRecord record = versionRecordOf(manifest);
    record.healthy = true;
    state.setVersionRecord(version, record);
  });
}

RepairResult repairUnderLock(const Layout& layout, const std::string& server, const std::string& platform,
                             UpdateReporter& reporter, CancelToken& cancel,
                             const Downloader::SessionFactory& makeSession) {
  // --repair is the way out when install.json and its backup are both damaged.
  const std::optional<InstallState> state = readStateOrRebuild(layout, platform);
  if (!state || state->current().empty()) throw notInstalledError(layout);
  const std::string version = state->current();

  reporter.setState("staging", "Reading release manifest");
  ReleaseClient client(server, platform, makeSession());
  const ReleaseManifest manifest = loadManifest(layout, client, platform, version, cancel);
  const std::vector<RepairItem> items = repairItems(layout, manifest, version);

  reporter.setState("staging", "Checking files");
  const std::vector<RepairItem> broken = findBroken(items, reporter, cancel);
  logMessage("info", "repair: " + std::to_string(broken.size()) + " of " + std::to_string(items.size()) +
                         " files need rebuilding");

  RepairResult result;
  result.checked = items.size();
  result.repaired = broken.size();
  if (!broken.empty()) {
    result.downloadBytes = rebuild(layout, *state, platform, client, broken, reporter, cancel, makeSession);
  }
  recordInstall(layout, manifest, version);
  reporter.setState("idle", "");
  return result;
}

}  // namespace

RepairResult repair(const Layout& layout, const std::string& server, const std::string& platform,
                    UpdateReporter& reporter, CancelToken& cancel, Downloader::SessionFactory makeSession) {
  return runUnderWorkLock(layout, reporter, cancel,
                          [&] { return repairUnderLock(layout, server, platform, reporter, cancel, makeSession); });
}

std::vector<RepairItem> findBroken(const std::vector<RepairItem>& items, UpdateReporter& reporter,
                                   const CancelToken& cancel) {
  std::uint64_t total = 0;
  for (const RepairItem& item : items) total += item.entry.get().size;

  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> checked{0};
  std::vector<char> brokenFlags(items.size(), 0);  // one writer per element
  {
    WorkPool pool(verificationThreads());
    for (unsigned i = 0; i < pool.threads(); ++i) {
      pool.submit([&] {
        while (!cancel.isCancelled()) {
          const std::size_t at = next.fetch_add(1);
          if (at >= items.size()) break;
          const FileEntry& entry = items[at].entry;
          brokenFlags[at] = fileHasDigest(items[at].path, entry.size, entry.sha256) ? 0 : 1;
          checked.fetch_add(entry.size);
        }
      });
    }
    // The reporter is used from this thread only. It hears at least once, so a
    // pending cancel request is seen even when verification is instant, and
    // once more after the last file.
    for (bool finished = false;;) {
      reporter.progress(checked.load(), total);
      if (finished) break;
      finished = pool.waitFor(kProgressInterval);
    }
    pool.wait();
  }
  cancel.throwIfCancelled();

  std::vector<RepairItem> broken;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (brokenFlags[i] != 0) broken.push_back(items[i]);
  }
  return broken;
}

}  // namespace ulvenor::boot
