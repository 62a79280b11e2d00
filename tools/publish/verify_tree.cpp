/*
 * Checks a release tree against a public key and gathers problems and warnings. Channel files lead
 * to the manifests they name, manifests to file entries and packs, and these to objects stored
 * under their digests. File deltas are tried last, because the old file of one may be listed in a
 * manifest read later. An exception in one document becomes a problem and the other documents
 * still get their turn. Results are remembered by digest, so content shared between releases need
 * not be checked anew each time.
 */
#include <map>
#include <set>

#include "base/error.h"
#include "platform/files.h"
#include "platform/path_safety.h"
#include "platform/text.h"
#include "release/channel_release.h"
#include "release/digest.h"
#include "release/envelope_parts.h"
#include "release/file_entry.h"
#include "release/release_manifest.h"
#include "tools/publish/decode_check.h"
#include "tools/publish/file_deltas.h"
#include "tools/publish/manifest_forms.h"
#include "tools/publish/release_documents.h"
#include "tools/publish/release_tree.h"

namespace ulvenor::boot::publish {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kChannelLimit = 1ull << 20;
constexpr std::uint64_t kManifestLimit = 64ull << 20;

// Documents in a tree folder, by name; temporary files of an interrupted
// write are not documents.
std::vector<fs::path> documentsIn(const fs::path& folder) {
  std::vector<fs::path> paths;
  std::error_code error;
  // With the error_code forms a missing folder gives an empty list instead of an exception; run()
  // turns an empty channel list into a problem.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // An unfinished "x.json.tmp" has the extension ".tmp" and so drops out here.
    if (it->path().extension() == ".json" && it->is_regular_file()) paths.push_back(it->path());
  }
  // Directory order is unspecified; sorting keeps the order of the findings the same from run to
  // run.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Holds the state of one verification. run() moves the findings out at its end, so an instance
// serves a single run.
class TreeVerifier {
 public:
  TreeVerifier(const std::string& publicKeyPem, const fs::path& tree) : key_(publicKeyPem), tree_(tree) {}

  TreeFindings run() {
    auto channels = documentsIn(tree_ / "releases");
    auto manifests = documentsIn(tree_ / "manifests");
    if (channels.empty()) problem("no channel files under " + pathToUtf8(tree_ / "releases"));
    for (const auto& path : channels) guarded(path, [&] { checkChannel(path); });
    for (const auto& path : manifests) guarded(path, [&] { checkManifest(path); });
    // Both loops above must be done by now, because they fill files_, where checkDeltas looks up
    // old files. The catch sits inside the loop so that one entry's failure does not keep the next
    // from being checked.
    for (const auto& [where, entry] : withDeltas_) {
      try {
        checkDeltas(where, entry);
      } catch (const std::exception& failure) {
        problem(where + ": " + failure.what());
      }
    }
    return std::move(findings_);
  }

 private:
  void problem(std::string message) { findings_.problems.push_back(std::move(message)); }
  void warning(std::string message) { findings_.warnings.push_back(std::move(message)); }

  // "releases/x.json" or "manifests/y.json", "/"-separated on every platform.
  static std::string treeName(const fs::path& document) {
    return pathToUtf8(document.parent_path().filename()) + "/" + pathToUtf8(document.filename());
  }

  // Turns an exception from the check of one document into a problem under that document's tree
  // name. Problems recorded before the throw stay in the findings.
  template <typename Fn>
  void guarded(const fs::path& path, Fn&& check) {
    try {
      check();
    } catch (const std::exception& failure) {
      problem(treeName(path) + ": " + failure.what());
    }
  }

  void checkChannel(const fs::path& path) {
    // The file name decides which channel is expected: "releases/stable.json" must hold the
    // channel "stable".
    const std::string name = pathToUtf8(path.stem());
    const std::string payload =
        openEnvelope(readFile(path, kChannelLimit), "release channel " + name, key_);
    const ChannelRelease release = parseChannelRelease(payload, name);
    if (!release.expires) {
      warning(treeName(path) + " has no expiry: it never expires, and installs that accepted an expiring file of " +
              name + " refuse it; \"ulvenor-publish refresh --channel " + name + "\" signs it again with one");
    }
    for (const auto& [platform, ref] : release.platforms) {
      const fs::path manifestPath = tree_ / safeRelativePath(ref.manifest);
      std::string text = readFile(manifestPath, kManifestLimit);
      // Size and digest cover the whole manifest file, envelope included, not just the payload. On
      // a mismatch the content is not looked into further, but the channel's other platforms still
      // are.
      if (text.size() != ref.size || sha256Hex(text) != ref.sha256) {
        problem("channel " + name + ": " + ref.manifest + " does not match its size and digest");
        continue;
      }
      // The parsed manifest is dropped; the call is made for the exception it throws when the
      // envelope or its content is not acceptable for this version and platform.
      parseReleaseManifest(openEnvelope(text, "release manifest", key_), release.version, platform);
      checkManifestForms("channel " + name + ": " + ref.manifest, platform, ref, text);
    }
    for (const auto& [platform, entry] : release.bootstrapper) {
      checkEntry("channel " + name + " bootstrapper for " + platform, entry);
    }
  }

  void checkManifest(const fs::path& path) {
    const std::string payload = openEnvelope(readFile(path, kManifestLimit), "release manifest", key_);
    // No channel says here which platform to expect, so the manifest's own claim is used for
    // parsing and then tested through the path it implies.
    const std::string platform = textOr(parseJsonObject(payload, "release manifest"), "platform", "");
    const ReleaseManifest manifest = parseReleaseManifest(payload, "", platform);
    const std::string expectedName = manifestRelativePath(manifest.version, manifest.platform);
    const std::string label = treeName(path);
    // A misplaced manifest is reported, yet its files and packs are still checked below.
    if (label != expectedName) problem(label + " holds the manifest that belongs at " + expectedName);
    for (const auto& entry : manifest.files) checkEntry(label, entry);
    for (const auto& component : manifest.components) {
      for (const auto& entry : component.files) checkEntry(label + " component " + component.name, entry);
    }
    for (const auto& pack : manifest.packs) checkPack(label, pack);
  }

  // A pack present, and each object in it the object its digest names.
  void checkPack(const std::string& where, const Pack& pack) {
    const std::string label = where + " pack " + pack.object.sha256;
    // Marked before the check, so a pack listed by several manifests is read once and its faults
    // are reported under the first of them.
    if (!checkedPacks_.insert(pack.object.sha256).second) return;
    if (auto fault = objectFault(pack.object.sha256, pack.object.size)) return problem(label + ": " + *fault);
    const std::string bytes = readFile(tree_ / "objects" / pack.object.sha256, pack.object.size);
    for (const PackedObject& object : pack.objects) {
      // substr throws when the offset lies past the end, which guarded() reports, and cuts a slice
      // that runs over it: with 100 bytes, offset 90 and size 20, only 10 bytes are hashed.
      const std::string_view stored = std::string_view(bytes).substr(object.offset, object.storedSize());
      if (sha256Hex(stored) != object.storedSha256()) {
        problem(label + ": the bytes at " + std::to_string(object.offset) + " are not object " + object.storedSha256());
      }
    }
  }

  // The encoded forms of a manifest present and rebuilding it; a delta only
  // when the tree still holds the manifest it was made from.
  void checkManifestForms(const std::string& where, const std::string& platform, const ManifestRef& ref,
                          const std::string& document) {
    if (ref.zstd) checkForm(where + " compressed form", *ref.zstd, "", document);
    for (const auto& delta : ref.deltas) {
      const std::string label = where + " delta from " + delta.fromVersion;
      std::string old;
      try {
        old = readFile(tree_ / pathFromUtf8(manifestRelativePath(delta.fromVersion, platform)), kManifestLimit);
      } catch (const Error&) {
        // Without the old manifest the delta cannot be applied, but its object must still be
        // present with the right size and digest.
        if (auto fault = objectFault(delta.object.sha256, delta.object.size)) problem(label + ": " + *fault);
        continue;
      }
      if (old.size() != delta.fromSize || sha256Hex(old) != delta.fromSha256) {
        problem(label + ": the tree's manifest of " + delta.fromVersion + " is not the one it was made from");
        continue;
      }
      // The size and digest above describe the complete old document, while the delta is applied
      // to its payload alone. What must come out is the complete new document.
      checkForm(label, delta.object, envelopeParts(old, "release manifest " + delta.fromVersion).payload, document);
    }
  }

  void checkForm(const std::string& label, const EncodedObject& object, const std::string& prefix,
                 const std::string& document) {
    // This comes before the read so that a missing or damaged object is reported as such, not as a
    // form that fails to rebuild.
    if (auto fault = objectFault(object.sha256, object.size)) return problem(label + ": " + *fault);
    const std::string encoded = readFile(tree_ / "objects" / object.sha256, object.size);
    std::string why;
    if (!formRebuilds(asBytes(encoded), prefix, document, &why)) {
      problem(label + ": object " + object.sha256 + " does not rebuild the manifest (" + why + ")");
    }
  }

  // Every chunk object present with its size and digest, and the chunks
  // together making the file's digest; every compressed object and delta
  // present, and decoding to its chunk (deltas once all files are known).
  void checkEntry(const std::string& owner, const FileEntry& entry) {
    const std::string where = owner + " file " + entry.path;
    bool chunksSound = true;
    for (const auto& chunk : entry.chunks) {
      if (auto fault = objectFault(chunk.sha256, chunk.size)) {
        problem(where + ": " + *fault);
        // The loop goes on after a fault so that all bad chunks of the file are reported. A bad
        // compressed object does not clear the flag, because the plain chunk can still be read.
        chunksSound = false;
      } else if (chunk.zstd) {
        checkCompressed(where, chunk);
      }
    }
    // Queued even when chunks are bad: a delta's result is compared with the file's digest and
    // needs none of the new file's chunks.
    if (!entry.deltas.empty()) withDeltas_.emplace_back(where, entry);
    // Only files whose chunks passed enter the map, as checkDeltas later puts old files together
    // from those chunks. For a repeated digest the first entry stays.
    if (chunksSound && !entry.chunks.empty()) files_.emplace(entry.sha256, entry);
    if (!chunksSound || entry.chunks.size() < 2) return;
    std::string key;
    for (const auto& chunk : entry.chunks) key += chunk.sha256;
    if (!assembled_.insert(key).second) return;
    Sha256 whole;
    for (const auto& chunk : entry.chunks) {
      // Chunks are hashed in file order and loaded one at a time, so a large file is not held in
      // memory whole.
      std::string bytes = readFile(tree_ / "objects" / chunk.sha256, chunk.size);
      whole.update(bytes.data(), bytes.size());
    }
    if (whole.hexDigest() != entry.sha256) problem(where + ": its chunks do not add up to its digest");
  }

  void checkCompressed(const std::string& where, const Chunk& chunk) {
    const EncodedObject& zstd = *chunk.zstd;
    if (auto fault = objectFault(zstd.sha256, zstd.size)) return problem(where + ": compressed " + *fault);
    // The key joins both digests, so the same compressed object is decoded again if another entry
    // claims it for a different chunk.
    if (!decoded_.insert(zstd.sha256 + chunk.sha256).second) return;
    const std::string encoded = readFile(tree_ / "objects" / zstd.sha256, zstd.size);
    std::string why;
    if (!zstdDecodesTo(asBytes(encoded), {}, chunk.size, chunk.sha256, &why)) {
      problem(where + ": compressed object " + zstd.sha256 + " does not decode to chunk " + chunk.sha256 + " (" +
              why + ")");
    }
  }

  // Each delta present; applied to its reference when the tree holds that file.
  void checkDeltas(const std::string& where, const FileEntry& entry) {
    for (const auto& delta : entry.deltas) {
      if (auto fault = objectFault(delta.object.sha256, delta.object.size)) {
        problem(where + ": delta " + *fault);
        continue;
      }
      const auto reference = files_.find(delta.fromSha256);
      if (reference == files_.end() || reference->second.size != delta.fromSize) continue;
      // Manifests of several releases can list the same delta; it is applied once for each file
      // digest it claims to produce.
      if (!decoded_.insert(delta.object.sha256 + entry.sha256).second) continue;
      const ObjectStore objects(tree_);
      const std::string old = readStoredFile(objects, reference->second.chunks, delta.fromSize, delta.fromSha256);
      const std::string encoded = readFile(objects.pathOf(delta.object.sha256), delta.object.size);
      std::string why;
      if (!deltaDecodesTo(delta.method, asBytes(encoded), asBytes(old), entry.size, entry.sha256, &why)) {
        problem(where + ": delta " + delta.object.sha256 + " does not rebuild the file (" + why + ")");
      }
    }
  }

  // Returns what is wrong with an object, or nothing. The costly inspection is cached by digest,
  // but the size is compared on every call, since two documents may state different ones: for a
  // sound object of 4096 bytes, asking with 4096 gives nothing and asking with 4000 gives a fault.
  std::optional<std::string> objectFault(const std::string& digest, std::uint64_t size) {
    auto known = objects_.find(digest);
    if (known == objects_.end()) known = objects_.emplace(digest, inspectObject(digest)).first;
    const auto& [actualSize, fault] = known->second;
    if (!fault.empty()) return fault;
    if (actualSize != size) {
      return "object " + digest + " has " + std::to_string(actualSize) + " bytes, expected " + std::to_string(size);
    }
    return std::nullopt;
  }

  // Finds the object's actual size and its fault, where an empty string means none. A file that
  // cannot be hashed becomes a fault too, so that this outcome is cached like the others.
  std::pair<std::uint64_t, std::string> inspectObject(const std::string& digest) {
    const fs::path path = tree_ / "objects" / digest;
    std::error_code error;
    auto size = fs::file_size(path, error);
    if (error) return {0, "object " + digest + " is missing"};
    try {
      if (sha256File(path) != digest) return {size, "object " + digest + " does not match its digest"};
    } catch (const Error& failure) {
      return {size, failure.what()};
    }
    return {size, ""};
  }

  std::string key_;
  fs::path tree_;
  TreeFindings findings_;
  // By digest: the size on disk and the fault found, empty for a sound object.
  std::map<std::string, std::pair<std::uint64_t, std::string>> objects_;
  std::set<std::string> assembled_;
  std::set<std::string> decoded_;  // encoded object + the digest it was checked against
  std::set<std::string> checkedPacks_;
  std::map<std::string, FileEntry> files_;  // by digest, files whose chunks are sound
  // Labels with copies of the entries, because the parsed documents are gone when run() reaches
  // the deltas.
  std::vector<std::pair<std::string, FileEntry>> withDeltas_;
};

}  // namespace

TreeFindings verifyTree(const std::string& publicKeyPem, const fs::path& tree) {
  return TreeVerifier(publicKeyPem, tree).run();
}

}  // namespace ulvenor::boot::publish
