/*
 * Loads a channel's current document, replaces just its sequence and expiry, then signs it and
 * writes it back to the same path. The new text is parsed and its signature checked before the
 * write begins, so a failure in either leaves the channel file as it was.
 */
#include "base/error.h"
#include "platform/path_safety.h"
#include "release/channel_release.h"
#include "tools/publish/existing_channel.h"
#include "tools/publish/release_documents.h"
#include "tools/publish/release_tree.h"
#include "platform/files.h"
#include "tools/publish/validity.h"

namespace ulvenor::boot::publish {

ChannelRefresh refreshChannel(const std::filesystem::path& keyFile, const std::string& channel,
                              std::uint64_t validDays, const std::filesystem::path& tree) {
  if (!isSafeName(channel)) throw Error("invalid channel name \"" + channel + "\"");
  const KeyPair key = readPrivateKey(keyFile);
  const auto current = readExistingChannel(tree, channel, key.publicKeyPem);
  if (!current) throw Error("channel " + channel + " has no release to refresh");

  // Edits a copy of the parsed document instead of building a new one, so members this code knows
  // nothing about are carried over too.
  Json document = current->document;
  ChannelRefresh refresh{nextSequence(*current), expiresAfterDays(validDays)};
  document["sequence"] = refresh.sequence;
  document["expires"] = refresh.expires;
  const std::string payload = documentText(document);
  parseChannelRelease(payload, channel);
  writeFileAtomic(channelFilePath(tree, channel), signDocument(payload, key));
  return refresh;
}

}  // namespace ulvenor::boot::publish
