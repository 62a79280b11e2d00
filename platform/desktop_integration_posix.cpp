#include "platform/desktop_integration.h"

#include <system_error>

namespace ulvenor::boot {

// Outside Windows there is no Start menu or registry to integrate with; the
// only items that can exist are files, which removal still handles.

std::filesystem::path startMenuProgramsFolder() { return {}; }

void createShortcut(const std::filesystem::path&, const std::filesystem::path&, const std::filesystem::path&) {}

std::vector<std::string> integrate(const std::filesystem::path&, const std::filesystem::path&, std::string_view) {
  return {};
}

void removeCreatedItems(const std::vector<std::string>& items) {
  for (const auto& item : items) {
    if (item.rfind(kRegistryItemPrefix, 0) == 0) continue;
    std::error_code ignored;
    std::filesystem::remove(item, ignored);
  }
}

void removeRunEntry(const std::filesystem::path&) {}

}  // namespace ulvenor::boot
