/*
 * Gets one manifest text by trying its forms in turn, and returns only text that matches the size
 * and digest in the channel's reference. FormFetcher downloads and checks a form, tryForm turns an
 * Error from it into an empty result, and fetchManifestDocument sets the order. The plain document
 * is the last resort, so its errors are not caught.
 */
#include "engine/manifest_document.h"

#include <span>

#include "base/error.h"
#include "codec/envelope_form.h"
#include "log/log.h"
#include "release/digest.h"

namespace ulvenor::boot {

namespace {

bool matchesReference(const std::string& text, const ManifestRef& ref) {
  // The length check comes first so that a wrong document is not even hashed.
  return text.size() == ref.size && sha256Hex(text) == ref.sha256;
}

// Holds references only, so the source, the manifest reference and the cancel token must outlive
// it; fetchManifestDocument uses it within one call.
class FormFetcher {
 public:
  FormFetcher(const ManifestSource& source, const ManifestRef& ref, const CancelToken& cancel)
      : source_(source), ref_(ref), cancel_(cancel) {}

  // The document rebuilt from `object`, decoded with `prefix`.
  std::string rebuild(const EncodedObject& object, std::string_view prefix) const {
    const std::string encoded = fetchObject(object);
    const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size());
    // The smaller of the promised size and the source's limit goes in as the bound, since an
    // encoded object's size says nothing about how large its content is.
    std::string text = rebuildEnvelope(bytes, prefix, std::min(ref_.size, source_.limit), cancel_);
    if (!matchesReference(text, ref_)) throw Error("the rebuilt document does not match the channel file");
    return text;
  }

  std::string plain(const std::string& version) const {
    std::string text = httpGetText(source_.session, source_.baseUrl + ref_.manifest, source_.limit, cancel_);
    if (!matchesReference(text, ref_)) throw Error("manifest for " + version + " does not match the channel file");
    return text;
  }

 private:
  std::string fetchObject(const EncodedObject& object) const {
    // The object's listed size is passed as the download limit; the check below then also rejects
    // a short or altered body.
    std::string bytes = httpGetText(source_.session, source_.baseUrl + "objects/" + object.sha256, object.size, cancel_);
    if (bytes.size() != object.size || sha256Hex(bytes) != object.sha256) {
      throw Error("object " + object.sha256 + " does not match its digest");
    }
    return bytes;
  }

  const ManifestSource& source_;
  const ManifestRef& ref_;
  const CancelToken& cancel_;
};

// The result of `attempt`, or none after logging why it failed; cancellation
// is never a reason to try another form.
template <typename Attempt>
std::optional<std::string> tryForm(const std::string& what, Attempt&& attempt) {
  // Only Error leads to the next form; other exceptions pass through to the caller.
  try {
    std::string text = attempt();
    logMessage("info", what + ": " + std::to_string(text.size()) + " bytes rebuilt");
    return text;
  } catch (const Cancelled&) {
    throw;
  } catch (const Error& failure) {
    logMessage("info", what + " is unusable: " + failure.what());
    return std::nullopt;
  }
}

}  // namespace

std::string fetchManifestDocument(const ManifestSource& source, const ManifestRef& ref, const std::string& version,
                                  const CancelToken& cancel) {
  const FormFetcher fetcher(source, ref, cancel);
  if (source.reference) {
    for (const ManifestDelta& delta : ref.deltas) {
      auto text = tryForm("manifest delta for " + version + " from " + delta.fromVersion, [&] {
        // Asked for inside the attempt, so that a missing older manifest only rules out this
        // delta.
        const std::string prefix = source.reference(delta);
        return fetcher.rebuild(delta.object, prefix);
      });
      if (text) return std::move(*text);
    }
  }
  if (ref.zstd) {
    // The prefix is empty because this form depends on no older manifest.
    auto text = tryForm("compressed manifest for " + version, [&] { return fetcher.rebuild(*ref.zstd, {}); });
    if (text) return std::move(*text);
  }
  return fetcher.plain(version);
}

}  // namespace ulvenor::boot
