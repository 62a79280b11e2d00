// The channel file's "history": the versions the channel carried before its
// current one, newest first, so that a later release knows what to make
// deltas from.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/json_read.h"

namespace ulvenor::boot::publish {

inline constexpr std::size_t kHistoryLength = 10;

// The "history" of a channel payload; malformed or missing members give
// none (the history only guides which deltas to make).
std::vector<std::string> historyOf(const Json& channel);

// The history of a channel file that replaces `replaced` with `newVersion`:
// the replaced version in front unless it is `newVersion`, at most
// kHistoryLength versions, none repeated and never `newVersion` itself.
std::vector<std::string> historyAfter(const Json& replaced, const std::string& newVersion);

}  // namespace ulvenor::boot::publish
