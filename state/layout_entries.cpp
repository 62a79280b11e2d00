#include <string>
#include <string_view>

#include "platform/text.h"
#include "state/layout.h"

namespace ulvenor::boot {

namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool hasPrefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The self-update's aside name, also with the process number it takes when an
// older aside copy is still running.
bool isOldBootstrapper(std::string_view name) {
  constexpr std::string_view kOld = "ulvenor.old.exe";
  if (!hasPrefix(name, kOld)) return false;
  const std::string_view rest = name.substr(kOld.size());
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest.front() != '.') return false;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool isLayoutEntryName(const std::filesystem::path& name) {
  static constexpr std::string_view kNames[] = {
      "install.json",      "install.json.bak",      "install.json.tmp", ".state.lock",     ".work.lock",
      "install.json.damaged", "install.json.bak.damaged",  // set aside when the state was rebuilt
      "update-state.json", "update-state.json.tmp", "versions",         "components",      "manifests",
      "cache",             "logs",                  "ulvenor.exe",      "ulvenor.exe.copy", "ulvenor.exe.bak",
      "ulvenor.new.exe"};
  std::string lower = pathToUtf8(name);
  for (char& c : lower) c = asciiLower(c);
  for (std::string_view known : kNames) {
    if (lower == known) return true;
  }
  return isOldBootstrapper(lower);
}

}  // namespace ulvenor::boot
