// The channel file a publish or promotion is about to replace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_read.h"

namespace ulvenor::boot::publish {

struct ExistingChannel {
  Json document;  // the verified, parsed payload
  std::uint64_t sequence = 0;
};

// None when the channel has no file yet. A file that does not verify with
// `publicKeyPem` or does not parse is an Error: replacing it blindly could
// reset the sequence that installs rely on.
std::optional<ExistingChannel> readExistingChannel(const std::filesystem::path& tree,
                                                   const std::string& channel,
                                                   const std::string& publicKeyPem);

std::uint64_t nextSequence(const ExistingChannel& channel);

}  // namespace ulvenor::boot::publish
