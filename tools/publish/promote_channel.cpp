/*
 * Publishes the release of one channel on another by rewriting and signing the channel document;
 * manifests and objects stay where they are. The source document is read and its manifests checked
 * against the tree, then a copy receives the target's own name, sequence, expiry and history. The
 * result is parsed back before it replaces the target's channel file, the one write made here.
 */
#include "base/error.h"
#include "platform/path_safety.h"
#include "platform/text.h"
#include "release/channel_release.h"
#include "release/digest.h"
#include "tools/publish/channel_history.h"
#include "tools/publish/existing_channel.h"
#include "tools/publish/release_documents.h"
#include "tools/publish/release_tree.h"
#include "platform/files.h"
#include "tools/publish/validity.h"

namespace ulvenor::boot::publish {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kManifestLimit = 64ull << 20;

// The promoted channel must not point at a manifest that is gone or changed.
void checkManifestsPresent(const fs::path& tree, const std::string& payload, const std::string& channel) {
  ChannelRelease release = parseChannelRelease(payload, channel);
  for (const auto& [platform, ref] : release.platforms) {
    const fs::path path = tree / safeRelativePath(ref.manifest);
    std::string text = readFile(path, kManifestLimit);
    // The reference covers the manifest file as stored, signature included, so the raw text is
    // hashed without unpacking it.
    if (text.size() != ref.size || sha256Hex(text) != ref.sha256) {
      throw Error(pathToUtf8(path) + " does not match channel " + channel);
    }
  }
}

}  // namespace

std::uint64_t promoteChannel(const fs::path& keyFile, const std::string& from, const std::string& to,
                             const fs::path& tree, std::uint64_t validDays) {
  for (const auto* name : {&from, &to}) {
    if (!isSafeName(*name)) throw Error("invalid channel name \"" + *name + "\"");
  }
  if (from == to) throw Error("a channel cannot be promoted onto itself");
  const KeyPair key = readPrivateKey(keyFile);
  const auto source = readExistingChannel(tree, from, key.publicKeyPem);
  if (!source) throw Error("channel " + from + " has no release to promote");
  checkManifestsPresent(tree, documentText(source->document), from);
  const auto target = readExistingChannel(tree, to, key.publicKeyPem);

  // Starting from a copy carries over the version, the platforms and whatever else the source
  // holds; the fields changed below belong to the target.
  Json document = source->document;
  // The sequence continues the target's own count, whatever the source's number is; a channel
  // without a release starts at 1.
  const std::uint64_t sequence = target ? nextSequence(*target) : 1;
  document["channel"] = to;
  document["sequence"] = sequence;
  document["expires"] = expiresAfterDays(validDays);
  // The history is `to`'s own: what its installs may still have.
  document.erase("history");
  if (target) {
    auto history = historyAfter(target->document, document.at("version").get<std::string>());
    if (!history.empty()) document["history"] = std::move(history);
  }
  const std::string payload = documentText(document);
  // Parsed for its checks alone: a document the reader rejects stops here, with the target's
  // channel file untouched.
  parseChannelRelease(payload, to);
  writeFileAtomic(channelFilePath(tree, to), signDocument(payload, key));
  return sequence;
}

}  // namespace ulvenor::boot::publish
