/*
 * Turns the JSON of a channel file into a ChannelRelease, or throws at the first thing found
 * wrong. The schema and the channel name are checked before the release fields are read; each
 * platform entry then goes to parseManifestRef, which also collects the manifest's encoded forms
 * and deltas. The result is a local object returned only at the end, so a caller never sees a
 * half-filled one. The expiry, the encoded forms and the bootstrapper section may be missing.
 */
#include "release/channel_release.h"

#include "base/error.h"
#include "platform/path_safety.h"
#include "release/digest.h"

namespace ulvenor::boot {

namespace {

constexpr const char* kLabel = "release channel";
constexpr std::string_view kManifestsPrefix = "manifests/";

// A newer publisher may add methods; a reader skips what it cannot apply.
void readManifestDeltas(const Json& json, const std::string& label, ManifestRef& ref) {
  const auto deltas = json.find("deltas");
  if (deltas == json.end()) return;
  if (!deltas->is_array()) throw Error(label + " deltas is not an array");
  const std::string deltaLabel = label + " delta";
  for (const Json& element : *deltas) {
    if (!element.is_object()) throw Error(deltaLabel + " is not an object");
    // The method is tested before the other fields are read, so an entry for an unknown method may
    // have any other content. It must still be an object that names its method.
    if (requireString(element, "method", deltaLabel) != kManifestDeltaMethod) continue;
    ManifestDelta delta;
    delta.fromVersion = requireString(element, "version", deltaLabel);
    delta.fromSha256 = requireString(element, "from", deltaLabel);
    delta.fromSize = requireUnsigned(element, "fromSize", deltaLabel);
    // A delta that starts from the very manifest it should produce is refused, and so is an empty
    // reference.
    if (!isSafeName(delta.fromVersion) || !isDigestText(delta.fromSha256) || delta.fromSize == 0 ||
        delta.fromSha256 == ref.sha256) {
      throw Error(deltaLabel + " has an invalid reference manifest");
    }
    delta.object = parseEncodedObject(element, deltaLabel);
    ref.deltas.push_back(std::move(delta));
  }
}

ManifestRef parseManifestRef(const Json& json, const std::string& label) {
  if (!json.is_object()) throw Error(label + " is not an object");
  ManifestRef ref;
  ref.manifest = requireString(json, "manifest", label);
  ref.sha256 = requireString(json, "sha256", label);
  ref.size = requireUnsigned(json, "size", label);
  // The prefix test below would accept "manifests/../x" by itself, so the path goes through
  // safeRelativePath as well.
  safeRelativePath(ref.manifest);
  if (ref.manifest.size() < kManifestsPrefix.size() || ref.manifest.compare(0, kManifestsPrefix.size(), kManifestsPrefix) != 0 ||
      !isDigestText(ref.sha256)) {
    throw Error(label + " has an invalid manifest reference");
  }
  if (const auto zstd = json.find("zstd"); zstd != json.end()) {
    ref.zstd = parseEncodedObject(*zstd, label + " zstd object");
  }
  // Comes after ref.sha256 is set, because each delta's reference digest is compared with it.
  readManifestDeltas(json, label, ref);
  return ref;
}

void readBootstrapper(const Json& section, ChannelRelease& release) {
  const std::string label = "release channel bootstrapper";
  release.bootstrapperVersion = requireString(section, "version", label);
  const Json& platforms = requireField(section, "platforms", label);
  if (!platforms.is_object()) throw Error("release channel bootstrapper platforms is not an object");
  for (const auto& [platform, entry] : platforms.items()) {
    release.bootstrapper.emplace(platform, parseFileEntry(entry));
  }
}

}  // namespace

ChannelRelease parseChannelRelease(std::string_view bytes, std::string_view expectedChannel) {
  const Json document = parseReleaseDocument(bytes, kLabel);
  checkSchema(document, kLabel);

  ChannelRelease release;
  release.channel = requireString(document, "channel", kLabel);
  // A file for another channel can carry an equally good signature, so the name inside the signed
  // text decides.
  if (release.channel != expectedChannel) {
    throw Error("release channel file is for \"" + release.channel + "\", expected \"" + std::string(expectedChannel) +
                "\"");
  }
  release.sequence = requireUnsigned(document, "sequence", kLabel);
  if (document.contains("expires")) release.expires = requireUnsigned(document, "expires", kLabel);
  release.version = requireString(document, "version", kLabel);
  if (!isSafeName(release.version)) throw Error("release channel has an invalid version");
  release.minimumBootstrapperVersion = textOr(document, "minimumBootstrapperVersion", "");

  const Json& platforms = requireField(document, "platforms", kLabel);
  if (!platforms.is_object()) throw Error("release channel platforms is not an object");
  for (const auto& [platform, ref] : platforms.items()) {
    release.platforms.emplace(platform, parseManifestRef(ref, "release channel platform " + platform));
  }

  // A section that is absent or not an object is skipped and leaves bootstrapperVersion empty, but
  // an error inside an object section fails the whole file.
  if (const auto section = document.find("bootstrapper"); section != document.end() && section->is_object()) {
    readBootstrapper(*section, release);
  }
  return release;
}

}  // namespace ulvenor::boot
