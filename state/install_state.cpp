/*
 * Reads, edits and writes the JSON document that describes an install. InstallState works directly
 * on the document in memory: its readers turn many missing or mistyped members into fallbacks, and
 * objectMember lets writers replace a mistyped container. Nothing reaches the disk until
 * writeState. mutateState joins the steps in their required order: root directory, lock, read,
 * change, write. Reading falls back to the backup, which writeState refreshes from the old file
 * before replacing it.
 */
#include "state/install_state.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/error.h"
#include "log/log.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/path_safety.h"
#include "platform/text.h"

namespace ulvenor::boot {

namespace {

constexpr std::uint32_t kStateLockMilliseconds = 10000;
constexpr std::chrono::milliseconds kReplaceRetryLimit{5000};

// Members whose text names a version directory.
bool isVersionMember(std::string_view key) { return key == "current" || key == "previous" || key == "pending"; }

// Gives null for a non-object as well as for a missing key, so lookups can be chained through a
// damaged document without an exception.
const Json* member(const Json& json, std::string_view key) {
  if (!json.is_object()) return nullptr;
  auto found = json.find(key);
  return found == json.end() ? nullptr : &*found;
}

// Unlike operator[], this adds no null member when the key is missing, so forgetting something
// that was not recorded leaves the document unchanged.
Json* memberOrNull(Json& json, std::string_view key) {
  if (!json.is_object()) return nullptr;
  auto found = json.find(key);
  return found == json.end() ? nullptr : &*found;
}

// The member as an object, replacing whatever else was there.
Json& objectMember(Json& parent, std::string_view key) {
  // operator[] inserts null for a missing key, which the next test turns into an object. The
  // parent must itself be an object or null; a string key on another type throws.
  Json& value = parent[std::string(key)];
  if (!value.is_object()) value = Json::object();
  return value;
}

Json componentsJson(const std::map<std::string, std::string>& components) {
  Json json = Json::object();
  for (const auto& [name, version] : components) json[name] = version;
  return json;
}

bool fileExists(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

// True when path holds a state document that readState could use.
bool holdsReadableState(const std::filesystem::path& path) {
  try {
    parseJsonObject(readFile(path, kStateFileLimit), "install.json");
    return true;
  } catch (const Error&) {
    return false;
  }
}

InstallState readCandidate(const std::filesystem::path& path) {
  InstallState state(parseJsonObject(readFile(path, kStateFileLimit), "install.json"));
  // A newer schema is only logged. The document is kept whole, so the next write puts the unknown
  // fields back. A missing schema counts as 1.
  if (state.unsignedOr("schema", 1) >= 2) {
    logWarning("install.json was written by a newer bootstrapper; keeping its extra fields");
  }
  return state;
}

}  // namespace

std::string InstallState::textOr(std::string_view key, std::string_view fallback) const {
  std::string text = boot::textOr(document_, key, fallback);
  // install.json may have been written by anybody: a version becomes a path.
  if (isVersionMember(key) && !text.empty() && !isSafeName(text)) return std::string(fallback);
  return text;
}

std::uint64_t InstallState::unsignedOr(std::string_view key, std::uint64_t fallback) const {
  return boot::unsignedOr(document_, key, fallback);
}

bool InstallState::flagOr(std::string_view key, bool fallback) const {
  return boot::flagOr(document_, key, fallback);
}

void InstallState::setOrErase(std::string_view key, std::string_view text) {
  if (text.empty()) {
    document_.erase(std::string(key));
  } else {
    document_[std::string(key)] = std::string(text);
  }
}

std::optional<VersionRecord> InstallState::versionRecord(std::string_view version) const {
  const Json* versions = member(document_, "versions");
  // The name is checked before the lookup, so a record under an unsafe name stays in the document
  // but is not handed out.
  const Json* entry = versions != nullptr && isSafeName(version) ? member(*versions, version) : nullptr;
  if (entry == nullptr) return std::nullopt;
  // value() on a non-object raises the library's type error, naming the type.
  VersionRecord record;
  record.launch = entry->value("launch", Json::object());
  if (const Json* components = member(*entry, "components"); components != nullptr && components->is_object()) {
    for (const auto& [name, value] : components->items()) {
      // One bad entry is dropped without losing the rest of the record. The type test must come
      // first, because get_ref throws on a value that is not a string.
      if (!value.is_string() || !isSafeName(name) || !isSafeName(value.get_ref<const std::string&>())) continue;
      record.components[name] = value.get<std::string>();
    }
  }
  record.icon = boot::textOr(*entry, "icon", "");
  record.healthy = boot::flagOr(*entry, "healthy", false);
  record.launchAttempts = boot::unsignedOr(*entry, "launchAttempts", 0);
  return record;
}

void InstallState::setVersionRecord(std::string_view version, const VersionRecord& record) {
  Json& entry = objectMember(objectMember(document_, "versions"), version);
  // The component map is replaced as a whole, so a component no longer in the record disappears
  // instead of being merged with the old ones.
  entry["components"] = componentsJson(record.components);
  entry["launch"] = record.launch;
  entry["icon"] = record.icon;
  entry["healthy"] = record.healthy;
  entry["launchAttempts"] = record.launchAttempts;
}

std::vector<std::string> InstallState::listVersions() const {
  std::vector<std::string> versions;
  if (const Json* all = member(document_, "versions"); all != nullptr && all->is_object()) {
    for (const auto& [version, record] : all->items()) {
      if (isSafeName(version)) versions.push_back(version);
    }
  }
  return versions;  // the document keeps its keys in ascending byte order
}

// Marks an existing record only. A version without one gets none here, since a record holding just
// these two members would lack its launch section and components. Success also sets the count of
// launch attempts back to zero.
void InstallState::markHealthy(std::string_view version) {
  Json& versions = document_["versions"];
  if (versions.is_null()) versions = Json::object();
  auto entry = versions.is_object() ? versions.find(version) : versions.end();
  if (entry == versions.end() || !entry->is_object()) return;
  (*entry)["healthy"] = true;
  (*entry)["launchAttempts"] = std::uint64_t{0};
}

void InstallState::makeCurrent(std::string_view version) {
  // Must be read before "current" is overwritten below. With current "2" and previous "1", making
  // "3" current records "2" as previous, while making "2" current again keeps "1", so the older
  // version is not lost. With no current version, "previous" is removed.
  std::string previous = current();
  if (previous != version) setOrErase("previous", previous);
  setOrErase("current", version);
  // A pending version other than this one stays pending.
  if (textOr("pending", "") == version) document_.erase("pending");
  // The top-level "components" follows the record of the current version. Without such a record
  // the old map stays as it was.
  if (auto record = versionRecord(version)) document_["components"] = componentsJson(record->components);
}

bool InstallState::isSkipped(std::string_view version) const {
  const Json* skipped = member(document_, "skippedVersions");
  if (skipped == nullptr || !skipped->is_array()) return false;
  return std::any_of(skipped->begin(), skipped->end(),
                     [&](const Json& item) { return item.is_string() && item.get_ref<const std::string&>() == version; });
}

std::map<std::string, std::vector<std::string>> InstallState::installedComponentVersions() const {
  std::map<std::string, std::vector<std::string>> installed;
  const Json* components = member(document_, "installedComponents");
  if (components == nullptr || !components->is_object()) return installed;
  for (const auto& [name, builds] : components->items()) {
    if (!builds.is_object() || !isSafeName(name)) continue;
    // Creates the entry before looking at the builds, so a component whose versions are all unsafe
    // still appears, with an empty list.
    auto& versions = installed[name];
    for (const auto& [version, hash] : builds.items()) {
      if (isSafeName(version)) versions.push_back(version);
    }
  }
  return installed;
}

// An empty result means that no hash is recorded for this build, whether the component, the
// version or a text value is missing.
std::string InstallState::installedComponentHash(std::string_view name, std::string_view version) const {
  const Json* builds = member(document_, "installedComponents");
  builds = builds != nullptr ? member(*builds, name) : nullptr;
  return builds != nullptr ? boot::textOr(*builds, version, "") : std::string();
}

void InstallState::setInstalledComponent(std::string_view name, std::string_view version, std::string_view hash) {
  objectMember(objectMember(document_, "installedComponents"), name)[std::string(version)] = std::string(hash);
}

// A channel with nothing recorded gives 0, the same as a recorded 0.
std::uint64_t InstallState::channelSequence(std::string_view channel) const {
  const Json* sequences = member(document_, "channelSequence");
  return sequences != nullptr ? boot::unsignedOr(*sequences, channel, 0) : 0;
}

void InstallState::setChannelSequence(std::string_view channel, std::uint64_t sequence) {
  objectMember(document_, "channelSequence")[std::string(channel)] = sequence;
}

bool InstallState::channelExpiry(std::string_view channel) const {
  const Json* expiries = member(document_, "channelExpiry");
  return expiries != nullptr && boot::flagOr(*expiries, channel, false);
}

void InstallState::setChannelExpiry(std::string_view channel) {
  objectMember(document_, "channelExpiry")[std::string(channel)] = true;
}

std::vector<std::string> InstallState::createdItems() const {
  std::vector<std::string> items;
  const Json* created = member(document_, "created");
  if (created == nullptr || !created->is_array()) return items;
  for (const Json& item : *created) {
    if (item.is_string()) items.push_back(item.get<std::string>());
  }
  return items;
}

void InstallState::addCreatedItems(const std::vector<std::string>& items) {
  Json& created = document_["created"];
  if (!created.is_array()) created = Json::array();
  for (const std::string& item : items) {
    // The search also sees items appended earlier in this loop, so a duplicate within the given
    // list is added once.
    if (std::find(created.begin(), created.end(), Json(item)) == created.end()) created.push_back(item);
  }
}

void InstallState::setLastCheck(std::uint64_t seconds) { document_["lastCheck"] = seconds; }

void InstallState::setChannelChanged(bool changed) { document_["channelChanged"] = changed; }

void InstallState::setAutoUpdate(bool enabled) { document_["autoUpdate"] = enabled; }

void InstallState::addSkippedVersion(std::string_view version) {
  Json& skipped = document_["skippedVersions"];
  if (!skipped.is_array()) skipped = Json::array();
  skipped.push_back(std::string(version));
}

void InstallState::forgetVersion(std::string_view version) {
  if (Json* versions = memberOrNull(document_, "versions"); versions != nullptr && versions->is_object()) {
    versions->erase(std::string(version));
  }
}

void InstallState::forgetInstalledComponent(std::string_view name, std::string_view version) {
  Json* installed = memberOrNull(document_, "installedComponents");
  if (installed == nullptr || !installed->is_object()) return;
  Json* builds = memberOrNull(*installed, name);
  if (builds == nullptr) return;
  if (builds->is_object()) builds->erase(std::string(version));
  // When the last build goes, so does the component's name: forgetting "1.0" where it is the only
  // build leaves no empty object behind. A mistyped entry is removed as well.
  if (!builds->is_object() || builds->empty()) installed->erase(std::string(name));
}

InstallState newState(std::string_view channel, std::string_view platform) {
  Json document = Json::object();
  document["schema"] = std::uint64_t{1};
  document["channel"] = std::string(channel);
  document["platform"] = std::string(platform);
  document["autoUpdate"] = true;
  return InstallState(std::move(document));
}

std::optional<InstallState> readState(const Layout& layout) {
  const std::filesystem::path candidates[] = {layout.stateFile(), layout.stateBackup()};
  // None means that neither file was found. If one exists but cannot be used, the function throws
  // at its end instead, so a damaged install is not mistaken for an absent one.
  if (!fileExists(candidates[0]) && !fileExists(candidates[1])) return std::nullopt;
  for (const auto& path : candidates) {
    try {
      return readCandidate(path);
    } catch (const Error& error) {
      logWarning("cannot use " + pathToUtf8(path) + ": " + error.what());
    }
  }
  throw Error("install.json is unreadable; run with --repair");
}

void writeState(const InstallState& state, const Layout& layout) {
  // A damaged install.json never replaces the backup: should the write below
  // fail, the backup must still be readable.
  if (fileExists(layout.stateFile()) && holdsReadableState(layout.stateFile())) {
    try {
      copyFile(layout.stateFile(), layout.stateBackup());
    } catch (const std::exception& error) {
      logWarning(error.what());  // a missing backup must not stop the write
    }
  }
  // Readers take no lock, and on Windows a reader that has install.json open
  // makes replacing it fail until it closes the file, a matter of milliseconds.
  writeFileAtomicRetrying(layout.stateFile(), state.document().dump(2) + "\n", kReplaceRetryLimit);
}

FileLock takeStateLock(const Layout& layout) {
  std::optional<FileLock> lock = lockFileWithin(layout.stateLock(), kStateLockMilliseconds);
  if (!lock) throw Error("install state is locked by another Ulvenor process");
  // Moves the lock out of the optional, so that the caller decides how long it is held.
  return std::move(*lock);
}

Error notInstalledError(const Layout& layout, std::string_view consequence) {
  std::string message = "Ulvenor is not installed in " + pathToUtf8(layout.root);
  if (!consequence.empty()) {
    message += "; ";
    message += consequence;
  }
  return Error(message);
}

InstallState mutateState(const Layout& layout, const std::function<void(InstallState&)>& change) {
  // The lock file lies inside the root, so the directory has to exist before the lock can be
  // taken. A root without an install is therefore created too, before the error below.
  std::filesystem::create_directories(layout.root);
  // Taken before reading and held until after the write. Otherwise two processes could read the
  // same document, and the later write would drop the earlier one's change.
  const FileLock lock = takeStateLock(layout);
  std::optional<InstallState> state = readState(layout);
  if (!state) throw notInstalledError(layout);
  // If this throws, writeState is not reached and the files stay as they were.
  change(*state);
  writeState(*state, layout);
  return std::move(*state);
}

}  // namespace ulvenor::boot
