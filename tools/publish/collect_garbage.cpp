/*
 * Removes from a release tree the objects that none of its documents refer to. The manifests and
 * channel files are read first, and the digests they name go into one set. The names in the
 * objects folder are then compared with that set, and the matches are deleted unless it is a dry
 * run. The set must be complete before the first deletion, so a document that cannot be read or
 * parsed ends the run with an Error.
 */
#include <set>

#include "base/error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "release/channel_release.h"
#include "release/digest.h"
#include "release/release_manifest.h"
#include "tools/publish/release_documents.h"
#include "tools/publish/release_tree.h"

namespace ulvenor::boot::publish {
namespace fs = std::filesystem;
namespace {

void addEntry(std::set<std::string>& referenced, const FileEntry& entry) {
  for (const auto& chunk : entry.chunks) {
    referenced.insert(chunk.sha256);
    // The plain and the compressed form of a chunk are separate objects, so both digests must be
    // kept.
    if (chunk.zstd) referenced.insert(chunk.zstd->sha256);
  }
  for (const auto& delta : entry.deltas) referenced.insert(delta.object.sha256);
}

template <typename Fn>
void forEachDocument(const fs::path& folder, Fn&& visit) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() != ".json" || !it->is_regular_file()) continue;
    try {
      // The visitor runs inside the try as well, so an Error from parsing stops the run just as
      // one from reading does.
      visit(it->path(), readFile(it->path(), 64ull << 20));
    } catch (const Error& failure) {
      // Deleting on a partial picture could remove what a release still needs.
      throw Error("cannot read " + pathToUtf8(it->path()) + " (" + failure.what() + "); nothing was removed");
    }
  }
  // A folder that does not exist counts as one without documents; other listing errors stop the
  // run.
  if (error && error != std::errc::no_such_file_or_directory) {
    throw Error("cannot list " + pathToUtf8(folder) + ": " + error.message() + "; nothing was removed");
  }
}

// Every object any manifest or channel file of the tree names.
std::set<std::string> referencedObjects(const fs::path& tree) {
  std::set<std::string> referenced;
  forEachDocument(tree / "manifests", [&](const fs::path&, const std::string& text) {
    std::string payload = unsealEnvelope(text, "release manifest");
    std::string platform = textOr(parseJsonObject(payload, "release manifest"), "platform", "");
    ReleaseManifest manifest = parseReleaseManifest(payload, "", platform);
    for (const auto& entry : manifest.files) addEntry(referenced, entry);
    for (const auto& component : manifest.components) {
      for (const auto& entry : component.files) addEntry(referenced, entry);
    }
    for (const auto& pack : manifest.packs) referenced.insert(pack.object.sha256);
  });
  forEachDocument(tree / "releases", [&](const fs::path& path, const std::string& text) {
    // The channel's name is the file name without its extension: releases/beta.json is parsed as
    // channel "beta".
    std::string channel = pathToUtf8(path.stem());
    ChannelRelease release = parseChannelRelease(unsealEnvelope(text, "release channel " + channel), channel);
    for (const auto& [platform, entry] : release.bootstrapper) addEntry(referenced, entry);
    for (const auto& [platform, ref] : release.platforms) {
      if (ref.zstd) referenced.insert(ref.zstd->sha256);
      for (const auto& delta : ref.deltas) referenced.insert(delta.object.sha256);
    }
  });
  return referenced;
}

// A temporary name has 68 characters, 64 of digest and 4 of ".tmp", and is garbage even if its
// digest is referenced. Names of any other shape are left alone.
bool isGarbageName(const std::string& name, const std::set<std::string>& referenced) {
  if (isDigestText(name)) return referenced.count(name) == 0;
  // Leftovers of an interrupted object write.
  return name.size() == 68 && isDigestText(name.substr(0, 64)) && name.substr(64) == ".tmp";
}

}  // namespace

GarbageReport collectGarbage(const fs::path& tree, bool dryRun) {
  const std::set<std::string> referenced = referencedObjects(tree);
  GarbageReport report;
  // Paths are gathered first so that the folder does not change while it is being listed.
  std::vector<fs::path> doomed;
  std::error_code error;
  for (fs::directory_iterator it(tree / "objects", error), end; !error && it != end; it.increment(error)) {
    const std::string name = pathToUtf8(it->path().filename());
    if (!it->is_regular_file() || !isGarbageName(name, referenced)) continue;
    doomed.push_back(it->path());
    report.removed.push_back(name);
    report.bytes += it->file_size();
  }
  if (dryRun) return report;
  for (const auto& path : doomed) {
    // remove also returns false for a file that is already gone; only a set error code counts as
    // failure.
    if (!fs::remove(path, error) && error) {
      throw Error("cannot remove " + pathToUtf8(path) + ": " + error.message());
    }
  }
  return report;
}

}  // namespace ulvenor::boot::publish
