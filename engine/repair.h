// Checks every file of the current version and its components against the
// release manifest and rebuilds the ones that are missing or differ.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/cancel_token.h"
#include "release/file_entry.h"
#include "state/layout.h"
#include "state/update_reporter.h"
#include "transfer/downloader.h"

namespace ulvenor::boot {

struct RepairResult {
  std::uint64_t checked = 0;
  std::uint64_t repaired = 0;
  std::uint64_t downloadBytes = 0;
};

struct RepairItem {
  std::reference_wrapper<const FileEntry> entry;
  std::filesystem::path path;
};

RepairResult repair(const Layout& layout, const std::string& server, const std::string& platform,
                    UpdateReporter& reporter, CancelToken& cancel,
                    Downloader::SessionFactory makeSession = makeHttpSession);

// The items whose files do not match their entries, in item order; verifies
// on 2 to 8 threads and reports bytes checked to the reporter.
std::vector<RepairItem> findBroken(const std::vector<RepairItem>& items, UpdateReporter& reporter,
                                   const CancelToken& cancel);

}  // namespace ulvenor::boot
