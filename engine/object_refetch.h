// Bringing objects that were found damaged in the cache once more from the
// release server, for a build, a repair or a self-update.
#pragma once

#include <filesystem>
#include <string>

#include "base/cancel_token.h"
#include "transfer/downloader.h"
#include "transfer/file_assembly.h"

namespace ulvenor::boot {

// An ObjectRefetch that logs a warning and downloads the objects from
// objectsUrl into objectsDir with `workers` workers; throws as the download does.
ObjectRefetch refetchFromServer(std::string objectsUrl, std::filesystem::path objectsDir, unsigned workers,
                                Downloader::SessionFactory makeSession, const CancelToken& cancel);

}  // namespace ulvenor::boot
