#include "platform/desktop_integration.h"

namespace ulvenor::boot {

// Outside Windows there is no Start menu or registry to integrate with.

std::filesystem::path startMenuProgramsFolder() { return {}; }

void createShortcut(const std::filesystem::path&, const std::filesystem::path&, const std::filesystem::path&) {}

std::vector<std::string> integrate(const std::filesystem::path&, const std::filesystem::path&, std::string_view) {
  return {};
}

void removeIntegration(const std::filesystem::path&, const std::filesystem::path&) {}

void removeRunEntry(const std::filesystem::path&) {}

}  // namespace ulvenor::boot
