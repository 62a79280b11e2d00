/*
 * Builds the compressed form of a signed manifest and its deltas from earlier releases, and
 * describes them as JSON. manifestForms encodes the new envelope's packed parts, alone or against
 * an older payload, and storedForm puts each result into the store only after formRebuilds has
 * decoded it back to the exact document.
 */
#include "tools/publish/manifest_forms.h"

#include "base/cancel_token.h"
#include "base/error.h"
#include "codec/envelope_form.h"
#include "release/channel_release.h"
#include "release/digest.h"
#include "release/envelope_parts.h"

namespace ulvenor::boot::publish {
namespace {

// Stores `encoded` once it proved to rebuild the document; its object reference.
Json storedForm(const std::string& encoded, std::string_view prefix, const std::string& document,
                ObjectStore& store) {
  std::string why;
  if (!formRebuilds(asBytes(encoded), prefix, document, &why)) {
    throw Error("an encoded form of the new manifest does not rebuild it (" + why + ")");
  }
  const std::string digest = sha256Hex(encoded);
  store.put(digest, encoded);
  return {{"sha256", digest}, {"size", encoded.size()}};
}

}  // namespace

Json manifestForms(const std::string& signedManifest, const std::vector<EarlierRelease>& earlier,
                   ObjectStore& store) {
  const std::string packed = packedParts(envelopeParts(signedManifest, "new manifest"));
  const std::string compressed = zstdCompress(asBytes(packed), {}, kDocumentZstdLevel);
  Json forms = {{"zstd", storedForm(compressed, {}, signedManifest, store)}};
  Json deltas = Json::array();
  for (const auto& [version, text, manifest] : earlier) {
    const std::string oldPayload = envelopeParts(text, "release manifest " + version).payload;
    const std::string delta = zstdCompress(asBytes(packed), asBytes(oldPayload), kDocumentZstdLevel);
    // Also drops a delta of equal size, which would need the older manifest and save nothing.
    if (delta.size() >= compressed.size()) continue;
    Json reference = storedForm(delta, oldPayload, signedManifest, store);
    reference["method"] = kManifestDeltaMethod;
    reference["version"] = version;
    // These name the older document by its whole envelope text, although only its payload served
    // as the prefix.
    reference["from"] = sha256Hex(text);
    reference["fromSize"] = text.size();
    deltas.push_back(std::move(reference));
  }
  // Without a useful delta the member is left out, not listed as an empty array.
  if (!deltas.empty()) forms["deltas"] = std::move(deltas);
  return forms;
}

bool formRebuilds(Bytes encoded, std::string_view prefix, const std::string& document, std::string* why) {
  try {
    const CancelToken never;
    if (rebuildEnvelope(encoded, prefix, document.size(), never) == document) return true;
    if (why) *why = "it rebuilds another document";
  } catch (const std::exception& failure) {
    // A decoder's exception counts as a failed rebuild, so the caller gets false and a reason
    // instead of a throw.
    if (why) *why = failure.what();
  }
  return false;
}

}  // namespace ulvenor::boot::publish
