/*
 * Reads and verifies the channel file about to be replaced, and derives the sequence number that
 * its replacement should carry.
 */
#include "tools/publish/existing_channel.h"

#include <limits>

#include "base/error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "release/channel_release.h"
#include "tools/publish/release_documents.h"

namespace ulvenor::boot::publish {
namespace fs = std::filesystem;

inline constexpr std::uint64_t kChannelFileLimit = 1ull << 20;

std::optional<ExistingChannel> readExistingChannel(const fs::path& tree, const std::string& channel,
                                                   const std::string& publicKeyPem) {
  const fs::path path = channelFilePath(tree, channel);
  std::error_code error;
  // Looks at the entry itself without following links, so a dangling link counts as an existing
  // file and is not mistaken for a new channel.
  if (!fs::exists(fs::symlink_status(path, error))) return std::nullopt;
  const std::string label = "release channel " + channel;
  try {
    std::string payload = openEnvelope(readFile(path, kChannelFileLimit), label, publicKeyPem);
    ChannelRelease release = parseChannelRelease(payload, channel);
    // The payload is parsed a second time to keep the whole JSON document, next to the sequence
    // that parseChannelRelease read from it.
    return ExistingChannel{parseJsonObject(payload, label), release.sequence};
  } catch (const Error& failure) {
    throw Error("cannot replace " + pathToUtf8(path) + ": " + failure.what());
  }
}

std::uint64_t nextSequence(const ExistingChannel& channel) {
  // Adding one to the largest value would wrap to 0, so the channel is refused instead.
  if (channel.sequence == std::numeric_limits<std::uint64_t>::max()) {
    throw Error("channel " + channel.document.value("channel", "") + " has reached the largest sequence");
  }
  return channel.sequence + 1;
}

}  // namespace ulvenor::boot::publish
