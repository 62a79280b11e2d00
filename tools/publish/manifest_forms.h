// The encoded forms of a manifest document that its channel reference lists,
// so that an install fetches far fewer bytes than the document: a compressed
// form, and deltas from the manifests of the channel's earlier releases.
//
// Both hold the envelope's parts, not its text: the payload's base64 shifts
// after any change of length, so a patch of the text costs about a quarter of
// the document, while one of the payload costs what changed. The install
// rebuilds the envelope text in the one form signEnvelope writes and checks
// it against the channel file's size and digest before verifying it as usual.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.h"
#include "tools/publish/earlier_releases.h"
#include "tools/publish/object_store.h"
#include "tools/publish/zstd_compression.h"

namespace ulvenor::boot::publish {

// Documents are small: always the strongest usual level.
inline constexpr int kDocumentZstdLevel = 19;

// Writes the compressed form of `signedManifest` (an envelope in the form
// signEnvelope writes) and its delta from each of `earlier` into `store`, and
// returns the channel reference members that list them: "zstd", and "deltas"
// holding those smaller than the compressed form. Every form is rebuilt with
// the bootstrapper's decoder before it is listed. Throws Error when one does
// not rebuild the document, or the store's errors.
Json manifestForms(const std::string& signedManifest, const std::vector<EarlierRelease>& earlier,
                   ObjectStore& store);

// Whether `encoded`, decoded with `prefix` (an older payload, or empty for
// the compressed form), rebuilds exactly `document`; when not, the reason in
// *why when given.
bool formRebuilds(Bytes encoded, std::string_view prefix, const std::string& document, std::string* why = nullptr);

}  // namespace ulvenor::boot::publish
