/*
 * Runs one download from the disk check to the removal of the cache. The downloader fills the
 * object cache while an EarlyAssembly, told of each object as it lands, builds large files from
 * it. What both produced goes into the plan before the caller's place function runs, since that
 * function works from the plan and the cache. The cache goes last, and a throw at an earlier step
 * leaves it.
 */
#include "engine/fetch_and_place.h"

#include <cstdint>
#include <set>
#include <string>

#include "engine/early_assembly.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/path_safety.h"

namespace ulvenor::boot {

namespace {

// Downloads the objects again, with a warning: they were in the cache once.
ObjectRefetch refetchFrom(const ObjectServer& server, const std::filesystem::path& objectsDir,
                          const CancelToken& cancel) {
  // Holds references to server and cancel but its own copy of the directory, so it must not be
  // kept beyond the fetchAndPlace call. Its Downloader is a new one, given neither packs nor
  // deliveries.
  return [&server, objectsDir, &cancel](const std::vector<Chunk>& chunks) {
    logWarning("fetching " + std::to_string(chunks.size()) + " damaged or missing objects again");
    Downloader(server.objectsUrl, objectsDir, server.workers, server.makeSession).fetchAll(chunks, cancel, {});
  };
}

std::set<std::string, std::less<>> digestsOf(const std::vector<Chunk>& chunks) {
  std::set<std::string, std::less<>> digests;
  for (const Chunk& chunk : chunks) digests.insert(chunk.sha256);
  return digests;
}

}  // namespace

void fetchAndPlace(const Layout& layout, BuildPlan& plan, const ObjectServer& server,
                   const Placement& placement, const CancelToken& cancel) {
  const std::filesystem::path objectsDir = layout.objectsDir();
  // The cache is filled and then removed whole: never through a link out of the root.
  ensureInside(layout.root, objectsDir);
  // The cache is removed only after placing, so the amounts add up: 500 MB to install, 300 MB
  // decoded and 100 MB fetched ask for 900 MB.
  ensureDiskSpace(layout.root, plan.installBytes + plan.missingBytes + plan.downloadBytes);
  logMessage("info", "downloading " + std::to_string(plan.fetches.size()) + " objects, " +
                         std::to_string(plan.downloadBytes) + " bytes for " + std::to_string(plan.missingBytes));

  UpdateReporter* const reporter = placement.reporter;
  if (reporter != nullptr) reporter->setState("downloading", placement.downloadStatus);
  Downloader downloader(server.objectsUrl, objectsDir, server.workers, server.makeSession);
  if (plan.release != nullptr) downloader.usePacks(plan.release->packs);
  downloader.deliverTo(plan.deliveries);
  Downloader::Progress progress;
  if (reporter != nullptr) {
    progress = [reporter](std::uint64_t done, std::uint64_t total) { reporter->progress(done, total); };
  }
  // Large files are built from their chunks while the rest still download,
  // on the core the download leaves free; the build then only moves them.
  EarlyAssembly early(objectsDir, filesToBuildEarly(plan), digestsOf(plan.missing));
  // Set before the fetch starts, since an object that lands unreported would leave its files
  // waiting. If the fetch throws, the destructor of early stops its thread without finish().
  downloader.onObjectReady([&early](const std::string& sha256) { early.objectReady(sha256); });
  downloader.fetchItems(plan.fetches, cancel, progress);
  plan.verified.insert(downloader.verifiedThisRun().begin(), downloader.verifiedThisRun().end());
  plan.delivered = downloader.delivered();
  if (!plan.delivered.empty()) {
    logMessage("info", "wrote " + std::to_string(plan.delivered.size()) + " objects straight into place");
  }
  // Joins the worker, so no file is still being built in the cache when placing begins.
  const std::set<std::string, std::less<>> built = early.finish();
  plan.verified.insert(built.begin(), built.end());
  if (!built.empty()) logMessage("info", "built " + std::to_string(built.size()) + " files while downloading");

  if (reporter != nullptr) reporter->setState("staging", placement.placeStatus);
  placement.place(refetchFrom(server, objectsDir, cancel));
  // The refetch function writes to this directory too, so it can go only once place has returned.
  removeTree(objectsDir);
}

}  // namespace ulvenor::boot
