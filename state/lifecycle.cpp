#include "state/lifecycle.h"

#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.h"
#include "log/log.h"
#include "platform/desktop_integration.h"
#include "platform/files.h"
#include "platform/path_safety.h"
#include "platform/text.h"
#include "state/install_state.h"

namespace ulvenor::boot {

namespace {

namespace fs = std::filesystem;

using ComponentBuild = std::pair<std::string, std::string>;  // component name, component version

// A version can run when install.json describes it and its directory is a real
// directory; a link or junction there does not count.
bool isUsable(const Layout& layout, const InstallState& state, const std::string& version) {
  return state.versionRecord(version).has_value() &&
         entryKind(layout.versionDir(version)) == EntryKind::Directory;
}

struct CleanupPlan {
  std::set<std::string> keptVersions;
  std::set<ComponentBuild> keptComponents;
  std::vector<std::string> removedVersions;
  std::vector<ComponentBuild> removedComponents;
};

void collectKept(const InstallState& state, CleanupPlan& plan) {
  for (const char* role : {"current", "previous", "pending"}) {
    const std::string version = state.textOr(role, "");
    if (version.empty()) continue;
    auto record = state.versionRecord(version);
    if (!record) continue;
    plan.keptVersions.insert(version);
    for (const auto& build : record->components) plan.keptComponents.insert(build);
  }
}

void forgetUnusedVersions(InstallState& state, CleanupPlan& plan) {
  for (const std::string& version : state.listVersions()) {
    if (plan.keptVersions.count(version) != 0) continue;
    state.forgetVersion(version);
    plan.removedVersions.push_back(version);
  }
}

void forgetUnusedComponents(InstallState& state, CleanupPlan& plan) {
  for (const auto& [name, versions] : state.installedComponentVersions()) {
    for (const std::string& version : versions) {
      if (plan.keptComponents.count({name, version}) != 0) continue;
      state.forgetInstalledComponent(name, version);
      plan.removedComponents.emplace_back(name, version);
    }
  }
}

// The entries of a real directory; none when it is missing, unreadable or a
// link (walking a link could reach outside the root). A listing that breaks
// off half way is raised: it would pass for a complete one.
std::vector<fs::path> entriesOf(const fs::path& directory) {
  std::vector<fs::path> entries;
  if (entryKind(directory) != EntryKind::Directory) return entries;
  std::error_code error;
  fs::directory_iterator walk(directory, error);
  if (error) return entries;
  for (; walk != fs::directory_iterator(); walk.increment(error)) {
    entries.push_back(walk->path());
  }
  if (error) throw SystemError("cannot read the folder " + pathToUtf8(directory) + ": " + errorCodeText(error), error);
  return entries;
}

std::string nameOf(const fs::path& entry) { return pathToUtf8(entry.filename()); }

bool isEmptyEntry(const fs::path& entry) {
  std::error_code error;
  bool empty = fs::is_empty(entry, error);
  return !error && empty;
}

void removeUnkeptVersionEntries(const Layout& layout, const CleanupPlan& plan) {
  for (const fs::path& entry : entriesOf(layout.versionsDir())) {
    if (plan.keptVersions.count(nameOf(entry)) == 0) removeTree(entry);
  }
}

void removeUnkeptComponentEntries(const Layout& layout, const CleanupPlan& plan) {
  for (const fs::path& component : entriesOf(layout.componentsDir())) {
    const EntryKind kind = entryKind(component);
    // A linked component folder may hold builds that are kept; it is left alone.
    if (kind == EntryKind::Link) continue;
    const std::string name = nameOf(component);
    for (const fs::path& build : entriesOf(component)) {
      if (plan.keptComponents.count({name, nameOf(build)}) == 0) removeTree(build);
    }
    if ((kind == EntryKind::Directory || kind == EntryKind::File) && isEmptyEntry(component)) {
      std::error_code ignored;
      fs::remove(component, ignored);
    }
  }
}

// A link planted at manifests/ must not make clean-up delete a file elsewhere.
void removeStoredManifest(const Layout& layout, const std::string& version, std::string_view platform) {
  const fs::path path = layout.storedManifestPath(version, platform);
  try {
    ensureInside(layout.root, path);
  } catch (const Error& refused) {
    logWarning(refused.what());
    return;
  }
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

std::string activatePending(const Layout& layout) {
  std::string activated;
  std::string dropped;
  mutateState(layout, [&](InstallState& state) {
    activated.clear();
    dropped.clear();
    const std::string pending = state.textOr("pending", "");
    if (pending.empty()) return;
    if (!isUsable(layout, state, pending) || state.isSkipped(pending)) {
      dropped = pending;
      state.setOrErase("pending", "");
      return;
    }
    state.makeCurrent(pending);
    activated = pending;
  });
  if (!dropped.empty()) logWarning("dropping unusable pending version " + dropped);
  if (activated.empty()) return "";
  logMessage("info", "activated " + activated);
  refreshIntegration(layout);
  return activated;
}

std::string rollback(const Layout& layout, std::string_view reason) {
  std::string from;
  std::string target;
  mutateState(layout, [&](InstallState& state) {
    from = state.current();
    target = state.textOr("previous", "");
    if (target.empty() || !isUsable(layout, state, target)) {
      throw Error("there is no previous Ulvenor version to roll back to");
    }
    if (!state.isSkipped(from)) state.addSkippedVersion(from);
    if (state.textOr("pending", "") == from) state.setOrErase("pending", "");
    state.makeCurrent(target);
  });
  // Logged once the switch is on disk, so the log never reports one that failed.
  logWarning("rolled back " + from + " -> " + target + ": " + std::string(reason));
  refreshIntegration(layout);
  return target;
}

void cleanup(const Layout& layout, std::string_view platform) {
  CleanupPlan plan;
  mutateState(layout, [&](InstallState& state) {
    plan = CleanupPlan();
    collectKept(state, plan);
    forgetUnusedVersions(state, plan);
    forgetUnusedComponents(state, plan);
  });
  // The state no longer names what follows, so a removal that fails here is
  // retried by the next clean-up's walk of the directories.
  for (const std::string& version : plan.removedVersions) {
    logMessage("info", "removing old version " + version);
    removeStoredManifest(layout, version, platform);
  }
  removeUnkeptVersionEntries(layout, plan);
  removeUnkeptComponentEntries(layout, plan);
  if (!plan.removedComponents.empty()) {
    logMessage("info", "removed " + std::to_string(plan.removedComponents.size()) + " unused components");
  }
}

void refreshIntegration(const Layout& layout) {
  try {
    std::optional<InstallState> state = readState(layout);
    if (!state || state->current().empty()) return;
    const std::vector<std::string> created = integrate(layout.root, layout.bootstrapperExe(), state->current());
    mutateState(layout, [&](InstallState& latest) { latest.addCreatedItems(created); });
  } catch (const std::exception& failure) {
    logWarning(std::string("desktop integration failed: ") + failure.what());
  }
}

void confirmCurrentHealthy(const Layout& layout) {
  mutateState(layout, [](InstallState& state) {
    const std::string current = state.current();
    if (!current.empty()) state.markHealthy(current);
  });
}

}  // namespace ulvenor::boot
