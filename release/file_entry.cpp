/*
 * Turns the file lists of a parsed JSON document into FileEntry values, refusing entries that
 * break the rules of sizes, digests and paths. parseFileList runs parseFileEntry on each element,
 * which stores path, size and digest first, then reads the chunks and last the deltas, because
 * those two steps compare against the size and digest already stored. Malformed data raises Error,
 * while an encoding or object form this reader does not understand raises TooOld.
 */
#include "release/file_entry.h"

#include <set>
#include <system_error>

#include "base/case_fold.h"
#include "base/error.h"
#include "platform/path_safety.h"
#include "release/digest.h"

namespace ulvenor::boot {

EncodedObject parseEncodedObject(const Json& json, const std::string& label) {
  if (!json.is_object()) throw Error(label + " is not an object");
  EncodedObject object;
  object.sha256 = requireString(json, "sha256", label);
  object.size = requireUnsigned(json, "size", label);
  // Zero is refused as well as anything above kMaxFileSize, so a stored object has at least one
  // byte.
  if (!isDigestText(object.sha256) || object.size == 0 || object.size > kMaxFileSize) {
    throw Error(label + " has an invalid hash or size");
  }
  return object;
}

namespace {

// The "zstd" member of a chunk, or of an entry whose one object is the file.
std::optional<EncodedObject> parseCompressed(const Json& json, const std::string& label) {
  const auto member = json.find("zstd");
  if (member == json.end()) return std::nullopt;
  return parseEncodedObject(*member, label + " zstd object");
}

// Looks the name up by comparing it with deltaMethodName for each listed method. A new enumerator
// must be added to this list too, or its deltas are skipped as unknown.
std::optional<DeltaMethod> deltaMethodNamed(std::string_view name) {
  for (DeltaMethod method : {DeltaMethod::ZstdPatch, DeltaMethod::Bsdiff, DeltaMethod::X86_64}) {
    if (name == deltaMethodName(method)) return method;
  }
  return std::nullopt;
}

// Needs entry.sha256 and entry.size to be set already, as each delta is checked against them.
void readDeltas(const Json& json, const std::string& label, FileEntry& entry) {
  const auto deltas = json.find("deltas");
  if (deltas == json.end()) return;
  if (!deltas->is_array()) throw Error(label + " deltas is not an array");
  const std::string deltaLabel = label + " delta";
  for (const Json& element : *deltas) {
    if (!element.is_object()) throw Error(deltaLabel + " is not an object");
    // A newer publisher may add methods; a reader skips what it cannot apply.
    const std::optional<DeltaMethod> method = deltaMethodNamed(requireString(element, "method", deltaLabel));
    // Skipping comes before the other members are read, so an unknown method may describe itself
    // in a different shape; it still has to be an object with a string "method".
    if (!method) continue;
    FileDelta delta;
    delta.method = *method;
    delta.fromSha256 = requireString(element, "from", deltaLabel);
    delta.fromSize = requireUnsigned(element, "fromSize", deltaLabel);
    // Besides a bad digest or size, this refuses a delta from the file to itself and a delta that
    // would produce an empty file.
    if (!isDigestText(delta.fromSha256) || delta.fromSize == 0 || delta.fromSize > kMaxFileSize ||
        delta.fromSha256 == entry.sha256 || entry.size == 0) {
      throw Error(deltaLabel + " has an invalid reference file");
    }
    delta.object = parseEncodedObject(element, deltaLabel);
    entry.deltas.push_back(std::move(delta));
  }
}

Chunk parseChunk(const Json& json, const std::string& label) {
  if (!json.is_object()) throw Error(label + " has a malformed chunk");
  // Checked before the digest and size, so a chunk in a newer encoding is reported as TooOld even
  // if those members look wrong to this reader.
  checkObjectEncoding(json);
  Chunk chunk;
  chunk.sha256 = requireString(json, "sha256", label);
  chunk.size = requireUnsigned(json, "size", label);
  if (!isDigestText(chunk.sha256) || chunk.size == 0 || chunk.size > kMaxFileSize) {
    throw Error(label + " has an invalid chunk");
  }
  chunk.zstd = parseCompressed(json, label + " chunk");
  return chunk;
}

void readChunks(const Json& chunks, const std::string& label, FileEntry& entry) {
  if (!chunks.is_array()) throw Error(label + " chunks is not an array");
  std::uint64_t total = 0;
  for (const Json& element : chunks) {
    Chunk chunk = parseChunk(element, label);
    // Saturate rather than wrap, so that no number of chunks can add up to the size by overflow.
    total = chunk.size > kWholeFile - total ? kWholeFile : total + chunk.size;
    entry.chunks.push_back(std::move(chunk));
  }
  // Sizes 6 and 4 match a file of 10 bytes; 6 and 3 do not. As no chunk may have size 0, an empty
  // file passes only with an empty list.
  if (total != entry.size) throw Error(label + " chunk sizes do not add up to the file size");
}

}  // namespace

const char* deltaMethodName(DeltaMethod method) {
  switch (method) {
    case DeltaMethod::ZstdPatch:
      return "zstd-patch";
    case DeltaMethod::Bsdiff:
      return "bsdiff";
    case DeltaMethod::X86_64:
      return "x86-64";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

void checkObjectEncoding(const Json& json) {
  const std::string encoding = textOr(json, "encoding", "identity");
  if (encoding != "identity") throw TooOld("object encoding \"" + encoding + "\" needs a newer Ulvenor installer");
}

FileEntry parseFileEntry(const Json& json) {
  if (!json.is_object()) throw Error("manifest file entry is not an object");
  FileEntry entry;
  entry.path = requireString(json, "path", "manifest file entry");
  // The result is dropped: the call is here to refuse a bad path before it is used in the labels
  // of later messages.
  safeRelativePath(entry.path);
  const std::string label = "manifest entry " + entry.path;

  entry.size = requireUnsigned(json, "size", label);
  entry.sha256 = requireString(json, "sha256", label);
  entry.executable = flagOr(json, "executable", false);
  if (!isDigestText(entry.sha256) || entry.size > kMaxFileSize) throw Error(label + " has an invalid hash or size");
  checkObjectEncoding(json);
  // Compared as JSON values, so an "object" member that is not a string also differs and gives
  // TooOld.
  if (const auto object = json.find("object"); object != json.end() && *object != Json(entry.sha256)) {
    throw TooOld(label + " uses a transformed object; this Ulvenor installer is too old");
  }

  if (const auto chunks = json.find("chunks"); chunks != json.end()) {
    readChunks(*chunks, label, entry);
  } else if (entry.size > 0) {
    // A file without "chunks" becomes one chunk that spans it, so users of the entry handle a
    // single shape. The entry's own "zstd" member is read only in this case.
    entry.chunks.push_back(Chunk{entry.sha256, entry.size, parseCompressed(json, label)});
  }
  if (entry.size == 0 && entry.sha256 != kEmptySha256) throw Error(label + " is empty but has a non-empty hash");
  readDeltas(json, label, entry);
  return entry;
}

std::vector<FileEntry> parseFileList(const Json& json, std::string_view label) {
  if (!json.is_array()) throw Error(std::string(label) + " files is not an array");
  std::vector<FileEntry> entries;
  entries.reserve(json.size());
  std::set<std::string> seen;
  for (const Json& element : json) {
    entries.push_back(parseFileEntry(element));
    // The reference stays valid only until the next push_back, which is enough for this pass of
    // the loop.
    const std::string& path = entries.back().path;
    // Windows folds letter case, so two such paths would name one file.
    if (!seen.insert(foldCase(path)).second) throw Error(std::string(label) + " lists " + path + " twice");
  }
  return entries;
}

}  // namespace ulvenor::boot
