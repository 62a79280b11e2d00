// The Start-menu shortcut, the uninstall entry and the "ulvenor" URL protocol,
// all per user. Every created item is reported as a text; uninstall removes
// the items by their known places, not by that list.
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
// Deletes the shortcut at its known place, the uninstall entry and the URL
// protocol, each only while it still points at this root and its bootstrapper:
// items another root made (or anything else) stay.
void removeIntegration(const std::filesystem::path& root, const std::filesystem::path& bootstrapper);
// Deletes the start-at-login value "Ulvenor" when it points at bootstrapper.
void removeRunEntry(const std::filesystem::path& bootstrapper);

}  // namespace ulvenor::boot
