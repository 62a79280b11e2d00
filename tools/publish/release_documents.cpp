/*
 * Builds the JSON of manifests and turns document text into signed envelopes and back. Content
 * structs pass through the Json builders to documentText, and signDocument signs exactly the bytes
 * it is given. openEnvelope hands a payload back only after format, algorithm, key id and
 * signature have passed, while unsealEnvelope checks the format alone.
 */
#include "tools/publish/release_documents.h"

#include "base/base64.h"
#include "base/error.h"
#include "base/untrusted_text.h"
#include "platform/text.h"
#include "release/envelope_members.h"
#include "tools/publish/envelope_signer.h"

namespace ulvenor::boot::publish {
namespace {

Json filesJson(const std::vector<StoredFile>& files) {
  Json list = Json::array();
  for (const auto& file : files) list.push_back(fileEntryJson(file));
  return list;
}

Json encodedJson(const EncodedObject& object) { return {{"sha256", object.sha256}, {"size", object.size}}; }

Json deltaJson(const FileDelta& delta) {
  return {{"method", deltaMethodName(delta.method)},
          {"from", delta.fromSha256},
          {"fromSize", delta.fromSize},
          {"sha256", delta.object.sha256},
          {"size", delta.object.size}};
}

}  // namespace

Json fileEntryJson(const StoredFile& file) {
  Json entry = {{"path", file.path}, {"size", file.size}, {"sha256", file.sha256}};
  // Written only when true, so a missing member means the file is not executable.
  if (file.executable) entry["executable"] = true;
  // A file of three chunks gets a "chunks" list of three members, each with its own "zstd" if it
  // has a compressed form. A file of one chunk gets that "zstd" directly on the entry, since the
  // entry's size and hash already describe the chunk. Without chunks neither member appears.
  if (file.chunks.size() > 1) {
    Json chunks = Json::array();
    for (const auto& chunk : file.chunks) {
      Json member = {{"sha256", chunk.sha256}, {"size", chunk.size}};
      if (chunk.zstd) member["zstd"] = encodedJson(*chunk.zstd);
      chunks.push_back(std::move(member));
    }
    entry["chunks"] = std::move(chunks);
  } else if (file.chunks.size() == 1 && file.chunks[0].zstd) {
    entry["zstd"] = encodedJson(*file.chunks[0].zstd);
  }
  if (!file.deltas.empty()) {
    Json deltas = Json::array();
    for (const auto& delta : file.deltas) deltas.push_back(deltaJson(delta));
    entry["deltas"] = std::move(deltas);
  }
  return entry;
}

Json manifestJson(const ManifestContent& content) {
  Json components = Json::object();
  for (const auto& [name, component] : content.components) {
    components[name] = {{"version", component.version}, {"files", filesJson(component.files)}};
  }
  Json manifest = {{"schema", 1},
                   {"version", content.version},
                   {"platform", content.platform},
                   {"files", filesJson(content.files)},
                   {"components", std::move(components)},
                   {"launch", content.launch}};
  // Empty means absent for these members: they are left out, not written as empty values.
  if (!content.minimumBootstrapperVersion.empty()) {
    manifest["minimumBootstrapperVersion"] = content.minimumBootstrapperVersion;
  }
  if (!content.icon.empty()) manifest["icon"] = content.icon;
  if (!content.packs.empty()) manifest["packs"] = packsJson(content.packs);
  return manifest;
}

std::string manifestRelativePath(const std::string& version, const std::string& platform) {
  return "manifests/" + version + "-" + platform + ".json";
}

std::filesystem::path channelFilePath(const std::filesystem::path& tree, const std::string& channel) {
  // The name goes into the path unchecked, so callers must validate it first, as refreshChannel
  // does with isSafeName. Channel "beta" gives releases/beta.json.
  return tree / "releases" / pathFromUtf8(channel + ".json");
}

// Indentation and line feed are part of the signed bytes, so changing either changes the
// signature.
std::string documentText(const Json& document) { return document.dump(2) + "\n"; }

std::string signDocument(const std::string& payload, const KeyPair& key) {
  std::string envelope = signEnvelope(payload, key.privateKeyPem, kReleaseKeyId);
  // Opening the new envelope with the public half catches a key pair whose halves do not belong
  // together before anything is written.
  if (openEnvelope(envelope, "new document", key.publicKeyPem) != payload) {
    throw Error("a freshly signed document does not verify");
  }
  return envelope;
}

std::string unsealEnvelope(const std::string& text, const std::string& label) {
  Json envelope = readEnvelopeMembers(text, label);
  if (requireString(envelope, "format", label) != kEnvelopeFormat) {
    throw Error(label + " uses an unknown envelope format");
  }
  return decodeBase64(requireString(envelope, "payload", label), label);
}

std::string openEnvelope(const std::string& text, const std::string& label,
                         const std::string& publicKeyPem) {
  Json envelope = readEnvelopeMembers(text, label);
  if (requireString(envelope, "format", label) != kEnvelopeFormat) {
    throw Error(label + " uses an unknown envelope format");
  }
  if (requireString(envelope, "algorithm", label) != kEnvelopeAlgorithm) {
    throw Error(label + " uses an unknown signature algorithm");
  }
  const std::string& keyId = requireString(envelope, "keyId", label);
  // The id is read before the signature is checked and could hold any text, hence the excerpt in
  // the message.
  if (keyId != kReleaseKeyId) throw Error(label + " is signed by unknown key \"" + printableExcerpt(keyId) + "\"");
  std::string payload = decodeBase64(requireString(envelope, "payload", label), label);
  std::string signature = decodeBase64(requireString(envelope, "signature", label), label);
  // The signature covers the decoded payload, not its base64 text or the other envelope members;
  // those are compared with fixed values above.
  if (!signatureMatches(publicKeyPem, payload, signature)) {
    throw Error(label + " has an invalid signature");
  }
  return payload;
}

}  // namespace ulvenor::boot::publish
