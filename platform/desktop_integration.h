// The Start-menu shortcut, the uninstall entry and the "ulvenor" URL protocol,
// all per user. Every created item is reported as a text so that uninstall can
// remove exactly what was made.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenor::boot {

inline constexpr std::string_view kRegistryItemPrefix = "registry:HKCU\\";

std::filesystem::path startMenuProgramsFolder();
void createShortcut(const std::filesystem::path& link, const std::filesystem::path& target,
                    const std::filesystem::path& workingDirectory);
// Creates or refreshes the items; returns the created-item texts in order.
std::vector<std::string> integrate(const std::filesystem::path& root, const std::filesystem::path& bootstrapper,
                                   std::string_view version);
void removeCreatedItems(const std::vector<std::string>& items);
// Deletes the start-at-login value "Ulvenor" when it points at this root's bootstrapper.
void removeRunEntry(const std::filesystem::path& root);

}  // namespace ulvenor::boot
