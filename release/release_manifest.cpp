/*
 * Builds a ReleaseManifest from the bytes of a release document and checks that its sections agree
 * with each other. parseReleaseManifest settles version and platform first, then reads files and
 * components, and only then the launch section, icon and packs, since these refer to files,
 * components and chunks by name or digest. componentHash condenses a component's file list into
 * one digest.
 */
#include "release/release_manifest.h"

#include <algorithm>
#include <set>

#include "base/error.h"
#include "platform/path_safety.h"
#include "release/digest.h"

namespace ulvenor::boot {

namespace {

constexpr const char* kLabel = "release manifest";

Component parseComponent(const std::string& name, const Json& body) {
  const std::string label = "component " + name;
  if (!isSafeName(name) || !body.is_object()) throw Error(label + " has an invalid name or body");
  Component component;
  component.name = name;
  component.version = requireString(body, "version", label);
  component.files = parseFileList(requireField(body, "files", label), label);
  if (!isSafeName(component.version)) throw Error(label + " has an invalid version");
  // Computed from the parsed list rather than read from the document.
  component.hash = componentHash(component.files);
  return component;
}

std::vector<Component> parseComponents(const Json& components) {
  if (!components.is_object()) throw Error("release manifest components is not an object");
  std::vector<Component> result;
  for (const auto& [name, body] : components.items()) result.push_back(parseComponent(name, body));
  return result;
}

// Compares paths exactly, so a different letter case counts as not listed.
bool listsPath(const std::vector<FileEntry>& files, const std::string& path) {
  return std::any_of(files.begin(), files.end(), [&](const FileEntry& entry) { return entry.path == path; });
}

// Every "{component:name}" anywhere in the launch value must name a component of this release.
void checkComponentReferences(const Json& launch, const std::vector<Component>& components) {
  constexpr std::string_view kReference = "{component:";
  // Searching the serialised text covers every nested value, including members that
  // parseLaunchSpec does not read.
  const std::string text = launch.dump();
  for (std::size_t at = text.find(kReference); at != std::string::npos; at = text.find(kReference, at + 1)) {
    const std::size_t start = at + kReference.size();
    // For "{component:qt}/bin" start points at the "q" and the name is "qt". Without a closing
    // brace the count is huge and substr cuts it at the end of the text, so the name matches no
    // component.
    const std::string name = text.substr(start, text.find('}', start) - start);
    const bool known = std::any_of(components.begin(), components.end(),
                                   [&](const Component& component) { return component.name == name; });
    if (!known) throw Error("release manifest launch refers to a missing component");
  }
}

}  // namespace

ReleaseManifest parseReleaseManifest(std::string_view bytes, std::string_view expectedVersion,
                                     std::string_view expectedPlatform) {
  const Json document = parseReleaseDocument(bytes, kLabel);
  checkSchema(document, kLabel);

  ReleaseManifest manifest;
  manifest.version = requireString(document, "version", kLabel);
  manifest.platform = requireString(document, "platform", kLabel);
  // An empty expectedVersion accepts any version that is a safe name; the platform below has no
  // such exception.
  if (!isSafeName(manifest.version) || (!expectedVersion.empty() && manifest.version != expectedVersion)) {
    throw Error("release manifest is for version " + manifest.version + ", expected " + std::string(expectedVersion));
  }
  if (manifest.platform != expectedPlatform) {
    throw Error("release manifest is for " + manifest.platform + ", expected " + std::string(expectedPlatform));
  }
  manifest.minimumBootstrapperVersion = textOr(document, "minimumBootstrapperVersion", "");
  manifest.files = parseFileList(requireField(document, "files", kLabel), kLabel);
  manifest.components = parseComponents(requireField(document, "components", kLabel));

  const Json& launch = requireField(document, "launch", kLabel);
  manifest.launch = parseLaunchSpec(launch);
  // The executable must be among the release's own files; a file of a component does not satisfy
  // this.
  if (!listsPath(manifest.files, manifest.launch.executable)) {
    throw Error("release manifest launch executable is not part of the release");
  }
  checkComponentReferences(launch, manifest.components);

  manifest.icon = textOr(document, "icon", "");
  // The icon is optional: an absent or empty member skips the check.
  if (!manifest.icon.empty() && !listsPath(manifest.files, manifest.icon)) {
    throw Error("release manifest icon is not part of the release");
  }
  // These pointers lead into the manifest, so files and components must be complete by now;
  // growing the components vector afterwards would leave them dangling.
  std::vector<const std::vector<FileEntry>*> fileLists = {&manifest.files};
  for (const Component& component : manifest.components) fileLists.push_back(&component.files);
  manifest.packs = parsePacks(document, fileLists);
  return manifest;
}

// Sorts pointers by path so that the order in the document does not affect the result and the
// caller's list stays untouched. Chunks and deltas are left out, so publishing the same files in
// other stored forms keeps the hash.
std::string componentHash(const std::vector<FileEntry>& files) {
  std::vector<const FileEntry*> ordered;
  ordered.reserve(files.size());
  for (const FileEntry& entry : files) ordered.push_back(&entry);
  std::sort(ordered.begin(), ordered.end(), [](const FileEntry* a, const FileEntry* b) { return a->path < b->path; });
  Sha256 hash;
  for (const FileEntry* entry : ordered) {
    // One record is path, size, digest and flag, each ended by a line feed, such as "bin/a", "10",
    // the digest and "-". Any change to this layout changes the hash of every component that has
    // files.
    const std::string record = entry->path + "\n" + std::to_string(entry->size) + "\n" + entry->sha256 + "\n" +
                               (entry->executable ? "x\n" : "-\n");
    hash.update(record.data(), record.size());
  }
  return hash.hexDigest();
}

}  // namespace ulvenor::boot
