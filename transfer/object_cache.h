// The local store of content-addressed objects: cache/objects/ab/ab12…, each
// file holding exactly the bytes whose SHA-256 its name is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "release/file_entry.h"

namespace ulvenor::boot {

// objectsDir / first two hash characters / hash.
std::filesystem::path objectPath(const std::filesystem::path& objectsDir, std::string_view sha256);
// The object path + ".part": a prefix of the object while it is being written.
std::filesystem::path partialPath(const std::filesystem::path& objectsDir, std::string_view sha256);
// The object path + ".decoding": a decode's output, or bytes copied out of
// another file, before they are checked. A name apart from the partial
// file's, so that what a killed decode leaves is never resumed as a
// download, and a download is never overwritten.
std::filesystem::path decodingPath(const std::filesystem::path& objectsDir, std::string_view sha256);

// True when the object path names a regular file; never throws.
bool objectExists(const std::filesystem::path& objectsDir, std::string_view sha256) noexcept;

// True when the cache folder does not exist, so neither does any object,
// partial or decoding file in it: callers then skip the test per object (on
// Windows each failed lookup is a kernel call, under Wine a folder read).
// Never throws; an unanswerable question counts as a cache that exists.
bool cacheIsAbsent(const std::filesystem::path& objectsDir) noexcept;

// Moves a verified file (by default the partial file) onto the object path,
// replacing what is there; the bytes are not forced to the disk. Callers
// check size and digest first: nothing else may enter the cache. Throws
// SystemError when the move fails.
void commitObject(const std::filesystem::path& objectsDir, std::string_view sha256);
void commitObject(const std::filesystem::path& objectsDir, std::string_view sha256,
                  const std::filesystem::path& verified);

// Writes `bytes`, checked by the caller to be the object's, as the object
// (through its partial file; not forced to the disk). Its folder must exist.
// Throws Error "cannot write <path>" or SystemError when that fails.
void putObject(const std::filesystem::path& objectsDir, std::string_view sha256,
               std::span<const unsigned char> bytes);

// Creates the chunk's object from the bytes at offset of an installed file.
// False (and nothing created) when the source does not hold the right bytes.
bool seedObject(const std::filesystem::path& objectsDir, const Chunk& chunk, const std::filesystem::path& sourceFile,
                std::uint64_t offset);

// The chunks whose object is missing or no longer holds its bytes (a disk
// error, a hand edit); those objects are deleted. Each hash is listed once.
std::vector<Chunk> discardDamagedObjects(const std::filesystem::path& objectsDir, const std::vector<Chunk>& chunks);

}  // namespace ulvenor::boot
