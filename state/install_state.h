// install.json: what the bootstrapper knows about one install. Kept as a whole
// JSON document so that members this build does not know survive every
// read-modify-write.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_read.h"
#include "platform/file_lock.h"
#include "state/layout.h"

namespace ulvenor::boot {

// The typed copy of one member of "versions".
struct VersionRecord {
  std::map<std::string, std::string> components;  // component name -> component version
  Json launch = Json::object();                   // the manifest's launch section as received
  std::string icon;                               // relative to the version directory
  bool healthy = false;
  std::uint64_t launchAttempts = 0;
};

class InstallState {
 public:
  InstallState() = default;
  explicit InstallState(Json json) : document_(std::move(json)) {}

  // Lenient readers: a missing member or one of another type gives the fallback.
  // So does a version member ("current", "previous", "pending") whose text is
  // not a safe name: it would name a directory outside versions/.
  std::string textOr(std::string_view key, std::string_view fallback) const;
  std::uint64_t unsignedOr(std::string_view key, std::uint64_t fallback) const;
  bool flagOr(std::string_view key, bool fallback) const;
  std::string current() const { return textOr("current", ""); }

  // Sets a string member; an empty text removes the member instead.
  void setOrErase(std::string_view key, std::string_view text);

  // None when there is no record or the version is not a safe name; a record
  // that is not an object throws the JSON library's type error. Components
  // whose name or version is not a safe name are left out.
  std::optional<VersionRecord> versionRecord(std::string_view version) const;
  // Rewrites the typed members and keeps any others in the record.
  void setVersionRecord(std::string_view version, const VersionRecord& record);
  // The versions with a record whose name is safe, in ascending byte order.
  std::vector<std::string> listVersions() const;
  void markHealthy(std::string_view version);
  void makeCurrent(std::string_view version);
  bool isSkipped(std::string_view version) const;

  // Component name -> versions present under components/; only safe names.
  std::map<std::string, std::vector<std::string>> installedComponentVersions() const;
  std::string installedComponentHash(std::string_view name, std::string_view version) const;
  void setInstalledComponent(std::string_view name, std::string_view version, std::string_view hash);

  std::uint64_t channelSequence(std::string_view channel) const;
  void setChannelSequence(std::string_view channel, std::uint64_t sequence);
  // "channelExpiry": true once a channel file carrying "expires" was accepted
  // for the channel; false when not recorded or not a boolean.
  bool channelExpiry(std::string_view channel) const;
  void setChannelExpiry(std::string_view channel);

  std::vector<std::string> createdItems() const;
  // Appends the items not yet listed, in the order given.
  void addCreatedItems(const std::vector<std::string>& items);

  void setLastCheck(std::uint64_t seconds);
  // "channelChanged": the next staging may accept a lower version, from the new channel.
  void setChannelChanged(bool changed);
  void setAutoUpdate(bool enabled);
  // Appends to "skippedVersions", which a member of another type does not survive.
  void addSkippedVersion(std::string_view version);
  // Removes the version's record, or the component build, when present.
  void forgetVersion(std::string_view version);
  void forgetInstalledComponent(std::string_view name, std::string_view version);

  // The whole document, members this build does not know included.
  const Json& document() const { return document_; }

 private:
  Json document_ = Json::object();
};

// The document of a new install: schema 1, the channel and platform, auto-update on.
InstallState newState(std::string_view channel, std::string_view platform);

// The current document (install.json, else its backup); none when the root
// holds no install. Takes no lock.
std::optional<InstallState> readState(const Layout& layout);

// Copies install.json to install.json.bak, then replaces install.json atomically.
void writeState(const InstallState& state, const Layout& layout);

// Holds root/.state.lock, waiting up to 10 s for another process to let it go.
// Throws Error when it does not, or when the lock file cannot be opened.
FileLock takeStateLock(const Layout& layout);

// The error for a root without an install: "Ulvenor is not installed in
// <root>", followed by "; <consequence>" when one is given.
Error notInstalledError(const Layout& layout, std::string_view consequence = {});

// The only way to change install.json: under .state.lock (waiting up to 10 s),
// re-reads the file, applies `change` and writes the result, which it returns.
// `change` must be quick and must not call mutateState itself.
InstallState mutateState(const Layout& layout, const std::function<void(InstallState&)>& change);

}  // namespace ulvenor::boot
