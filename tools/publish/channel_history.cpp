/*
 * Reads the version history out of a channel payload and builds the one its successor carries,
 * putting the replaced version ahead of the older ones.
 */
#include "tools/publish/channel_history.h"

#include <algorithm>

namespace ulvenor::boot::publish {

std::vector<std::string> historyOf(const Json& channel) {
  std::vector<std::string> versions;
  const auto member = channel.find("history");
  if (member == channel.end() || !member->is_array()) return versions;
  for (const Json& version : *member) {
    if (version.is_string()) versions.push_back(version.get<std::string>());
  }
  return versions;
}

std::vector<std::string> historyAfter(const Json& replaced, const std::string& newVersion) {
  std::vector<std::string> candidates;
  const auto current = replaced.find("version");
  if (current != replaced.end() && current->is_string()) candidates.push_back(current->get<std::string>());
  for (auto& version : historyOf(replaced)) candidates.push_back(std::move(version));
  std::vector<std::string> history;
  // Candidates run newest first, so the length limit drops the oldest and a repeat keeps its
  // newest place: replacing 3 with 4 when the history is 2, 3, 1 gives 3, 2, 1.
  for (auto& version : candidates) {
    if (history.size() == kHistoryLength) break;
    if (version == newVersion || std::find(history.begin(), history.end(), version) != history.end()) continue;
    history.push_back(std::move(version));
  }
  return history;
}

}  // namespace ulvenor::boot::publish
