/*
 * Turns a set of download settings into a callable that fetches a given list of chunks again.
 */
#include "engine/object_refetch.h"

#include <utility>

#include "log/log.h"

namespace ulvenor::boot {

ObjectRefetch refetchFromServer(std::string objectsUrl, std::filesystem::path objectsDir, unsigned workers,
                                Downloader::SessionFactory makeSession, const CancelToken& cancel) {
  // The settings are copied into the callable, but cancel is held by reference and must outlive
  // it.
  return [=, &cancel](const std::vector<Chunk>& chunks) {
    logWarning("fetching " + std::to_string(chunks.size()) + " damaged or missing objects again");
    Downloader(objectsUrl, objectsDir, workers, makeSession).fetchAll(chunks, cancel, {});
  };
}

}  // namespace ulvenor::boot
