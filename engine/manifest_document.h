// Fetching the manifest document a channel file names, by the cheapest form
// this install can use: a delta from a manifest it keeps, the compressed
// form, or the plain document. Every form ends in the same check against the
// channel file's size and SHA-256, so a form never changes what is trusted.
#pragma once

#include <functional>
#include <string>

#include "base/cancel_token.h"
#include "release/channel_release.h"
#include "transfer/http_session.h"

namespace ulvenor::boot {

// The verified payload of the older manifest a delta was made from; throws
// Error saying why it is not available.
using DeltaReference = std::function<std::string(const ManifestDelta& delta)>;

struct ManifestSource {
  HttpSession& session;
  std::string baseUrl;        // ends in "/"
  std::uint64_t limit = 0;    // the most bytes a manifest may have
  DeltaReference reference;   // none: deltas are not tried
};

// The document `ref` names for release `version`, exactly `ref.size` bytes
// with digest `ref.sha256`. Tries each delta in order when the source can
// give its reference, then the compressed form, then the plain document; a
// form that fails (no reference, missing or damaged object, a result with
// the wrong digest) is logged with the reason and the next one tried.
// Throws Cancelled, the plain fetch's errors, or Error "manifest for
// <version> does not match the channel file".
std::string fetchManifestDocument(const ManifestSource& source, const ManifestRef& ref, const std::string& version,
                                  const CancelToken& cancel);

}  // namespace ulvenor::boot
