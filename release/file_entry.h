// File entries: how a release describes each of its files and their objects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.h"

namespace ulvenor::boot {

inline constexpr std::uint64_t kMaxFileSize = 17179869184ull;  // 16 GiB

// A stored form of some bytes other than the plain one: its own object on
// the server, named by the SHA-256 of the stored bytes. The signed document
// that lists it binds it to the release.
struct EncodedObject {
  std::string sha256;
  std::uint64_t size = 0;
};

struct Chunk {
  std::string sha256;
  std::uint64_t size = 0;
  // The object compressed with Zstandard ("zstd" member), when published.
  std::optional<EncodedObject> zstd;
};

// How a delta rebuilds a file from an older one.
enum class DeltaMethod {
  ZstdPatch,  // "zstd-patch": a Zstandard frame with the old file as its prefix
  Bsdiff,     // "bsdiff": control, difference and extra streams, each Zstandard-compressed
  X86_64,     // "x86-64": a "bsdiff" delta against the old program with its references moved
};

// The method's name in a document: "zstd-patch", "bsdiff" or "x86-64".
const char* deltaMethodName(DeltaMethod method);

// A delta that turns the file with digest `fromSha256` into this entry's file.
struct FileDelta {
  DeltaMethod method = DeltaMethod::ZstdPatch;
  std::string fromSha256;
  std::uint64_t fromSize = 0;
  EncodedObject object;
};

struct FileEntry {
  std::string path;  // "/"-separated, as written in the document
  std::uint64_t size = 0;
  std::string sha256;
  bool executable = false;
  std::vector<Chunk> chunks;  // empty exactly when size is 0
  std::vector<FileDelta> deltas;  // the methods this reader knows, in document order
};

// The "sha256" and "size" members of `json` naming an encoded object; Error
// starting with `label` when it is no object or they are invalid.
EncodedObject parseEncodedObject(const Json& json, const std::string& label);

// Throws Error for a malformed entry, TooOld for the "encoding" and "object"
// rules. Members of the alternatives ("zstd", "deltas") must be well formed;
// a delta of a method this reader does not know is skipped.
FileEntry parseFileEntry(const Json& json);
// `label` names the list's owner: "release manifest" or "component " + name.
std::vector<FileEntry> parseFileList(const Json& json, std::string_view label);
// Only the plain "identity" encoding is understood; anything else is TooOld.
void checkObjectEncoding(const Json& json);

}  // namespace ulvenor::boot
