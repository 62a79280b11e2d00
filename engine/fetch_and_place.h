// The one way objects reach the cache and files reach the disk, for staging,
// repair and the bootstrapper's self-update: check the disk, download, place
// the files (fetching an object found damaged once more), remove the cache.
#pragma once

#include <functional>
#include <string>

#include "base/cancel_token.h"
#include "engine/version_builder.h"
#include "state/layout.h"
#include "state/update_reporter.h"
#include "transfer/downloader.h"
#include "transfer/file_assembly.h"

namespace ulvenor::boot {

// Parallel fetches of an install, update or repair; the bootstrapper's own
// self-update, a single small file, takes fewer.
inline constexpr unsigned kDownloadWorkers = 6;
inline constexpr unsigned kSelfUpdateWorkers = 2;

// Where the objects come from.
struct ObjectServer {
  std::string objectsUrl;  // ends in "/"; an object's URL is objectsUrl + its sha256
  Downloader::SessionFactory makeSession;
  unsigned workers = kDownloadWorkers;
};

// What happens once the objects are in the cache, and who hears about it.
struct Placement {
  // Places the files from the cache; `refetch` brings objects that turn out
  // damaged once more (for placeRefetchingOnce or BuildCallbacks).
  std::function<void(const ObjectRefetch& refetch)> place;
  // Hears the two phases ("downloading" with downloadStatus, then "staging"
  // with placeStatus) and the download's byte counts; null when nobody watches.
  UpdateReporter* reporter = nullptr;
  std::string downloadStatus;
  std::string placeStatus;
};

// Checks that the root's volume has room for plan.installBytes +
// plan.missingBytes + plan.downloadBytes (the placed files, the decoded and
// the fetched objects), fetches plan.fetches into layout.objectsDir() (those
// of plan.deliveries straight to their places, noted in plan.delivered)
// while it builds the whole-file objects of filesToBuildEarly(plan) whose
// chunks are in, adds what it brought and built to plan.verified, runs
// placement.place and removes the object cache. Throws "not enough disk
// space: ..." before any download, Cancelled, and what the download and
// place throw; after a failure the cache, and what went to its place, stay
// for a later run to resume.
void fetchAndPlace(const Layout& layout, BuildPlan& plan, const ObjectServer& server,
                   const Placement& placement, const CancelToken& cancel);

}  // namespace ulvenor::boot
