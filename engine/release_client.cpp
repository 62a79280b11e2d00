/*
 * Fetches release metadata over one session and turns it into parsed structures. A channel file
 * comes first: the result of fetchChannel names the manifest that both fetchManifest overloads
 * then get through fetchNamedManifest, while fetchManifestVersion builds the address from the
 * version and platform. In each path the envelope is verified before its payload is parsed, and a
 * manifest's signed text is kept alongside the parsed form.
 */
#include "engine/release_client.h"

#include "base/clock.h"
#include "base/error.h"
#include "platform/path_safety.h"
#include "release/channel_expiry.h"
#include "release/digest.h"
#include "release/envelope.h"
#include "state/stored_manifest.h"

namespace ulvenor::boot {

namespace {

std::string withTrailingSlash(std::string url) {
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}

}  // namespace

ReleaseClient::ReleaseClient(std::string baseUrl, std::string platform)
    : ReleaseClient(std::move(baseUrl), std::move(platform), makeHttpSession()) {}

ReleaseClient::ReleaseClient(std::string baseUrl, std::string platform, std::unique_ptr<HttpSession> session)
    : baseUrl_(withTrailingSlash(std::move(baseUrl))), platform_(std::move(platform)), session_(std::move(session)) {}

ChannelRelease ReleaseClient::fetchChannel(const std::string& name, const CancelToken& cancel) {
  // The name becomes part of the request path, so it is checked before the request is made.
  if (!isSafeName(name)) throw Error("invalid channel name \"" + name + "\"");
  std::string body = httpGetText(*session_, baseUrl_ + "releases/" + name + ".json", kChannelFileLimit, cancel);
  std::string payload = verifyEnvelope(body, "release channel " + name);
  ChannelRelease release = parseChannelRelease(payload, name);
  // A valid signature says nothing about age, so a correctly signed but expired file has to be
  // turned away here.
  checkNotExpired(release, secondsSinceEpoch());
  return release;
}

FetchedManifest ReleaseClient::fetchManifest(const ChannelRelease& release, const CancelToken& cancel) {
  // A null reference makes an empty function, which switches the deltas off.
  return fetchNamedManifest(release, nullptr, cancel);
}

FetchedManifest ReleaseClient::fetchManifest(const ChannelRelease& release, const Layout& layout,
                                             const CancelToken& cancel) {
  // Captures by reference, which holds because the function is used only until fetchNamedManifest
  // returns.
  const DeltaReference reference = [&](const ManifestDelta& delta) {
    return storedManifestPayload(layout, platform_, delta.fromVersion, delta.fromSha256, delta.fromSize);
  };
  return fetchNamedManifest(release, reference, cancel);
}

FetchedManifest ReleaseClient::fetchNamedManifest(const ChannelRelease& release, const DeltaReference& reference,
                                                  const CancelToken& cancel) {
  auto found = release.platforms.find(platform_);
  if (found == release.platforms.end())
    throw Error("release " + release.version + " is not available for " + platform_);
  const ManifestSource source{*session_, baseUrl_, kManifestLimit, reference};
  std::string body = fetchManifestDocument(source, found->second, release.version, cancel);
  std::string payload = verifyEnvelope(body, "release manifest");
  return FetchedManifest{parseReleaseManifest(payload, release.version, platform_), std::move(body)};
}

FetchedManifest ReleaseClient::fetchManifestVersion(const std::string& version, const CancelToken& cancel) {
  if (!isSafeName(version)) throw Error("invalid version \"" + version + "\"");
  // No channel entry is at hand here, so there is no size or digest to compare, and kManifestLimit
  // alone bounds the download.
  std::string body =
      httpGetText(*session_, baseUrl_ + "manifests/" + version + "-" + platform_ + ".json", kManifestLimit, cancel);
  std::string payload = verifyEnvelope(body, "release manifest");
  return FetchedManifest{parseReleaseManifest(payload, version, platform_), std::move(body)};
}

}  // namespace ulvenor::boot
