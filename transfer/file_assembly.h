// Building a release file from the cached objects of its chunks.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "release/file_entry.h"

namespace ulvenor::boot {

// Who forces a placed file's bytes to the disk: the placing call, or a
// caller that flushes many files together (flushFilesToDisk) before it
// renames or records any of them.
enum class FileFlush { Now, ByCaller };

// Writes the concatenation of entry's chunk objects to target and checks the
// whole file's SHA-256. A file of several chunks is copied from its
// whole-file object instead when the cache holds one (what a delta makes);
// such an object that fails the check is deleted and the chunks used. On any
// failure target is deleted and the error is
// "assembled <path> does not match its manifest hash".
void assembleFile(const FileEntry& entry, const std::filesystem::path& target, const std::filesystem::path& objectsDir,
                  FileFlush flush = FileFlush::Now);

// Builds in the cache the whole-file object of an entry of several chunks
// from their objects, checked over the bytes written (not forced to the disk:
// the file moved into place from it is). True when it was made; otherwise
// nothing is left of it. Never throws.
bool makeWholeFileObject(const FileEntry& entry, const std::filesystem::path& objectsDir) noexcept;

// How far a cached object is trusted: objects from an earlier run are read
// and hashed again before use (a disk error, a power loss, a hand edit); one
// this run checked over the bytes it wrote needs only its size checked.
enum class ObjectTrust { Recheck, CheckedThisRun };

// For an entry whose whole-file object (its one chunk, or what a delta made)
// nothing else needs: moves the object onto target instead of copying it,
// after checking its size and, unless checked this run, its digest. The
// object leaves the cache; one that fails the check is deleted. Target's
// folder must exist. Fails as assembleFile does.
void moveWholeFileObject(const FileEntry& entry, const std::filesystem::path& target,
                         const std::filesystem::path& objectsDir, ObjectTrust trust = ObjectTrust::Recheck);

// For an entry of one chunk: copies the first of `places` (files that should
// hold the entry's bytes, tried in turn) that turns out right onto target,
// hashing the bytes as it writes them and forcing them to the disk before it
// closes the copy. Target's folder must exist. True when a copy matched; a
// copy that did not is removed. Never throws.
bool copyWholeFileFrom(const FileEntry& entry, const std::vector<std::filesystem::path>& places,
                       const std::filesystem::path& target) noexcept;

// Brings the given objects into the cache again (a download); throws as the
// download does.
using ObjectRefetch = std::function<void(const std::vector<Chunk>& chunks)>;

// Runs place (assembleFile or moveWholeFileObject of entry). When it fails and
// some of entry's objects are missing or damaged in the cache, deletes those,
// has refetch bring them once more and runs place a second time; otherwise,
// or without refetch, the failure stands.
void placeRefetchingOnce(const FileEntry& entry, const std::filesystem::path& objectsDir,
                         const ObjectRefetch& refetch, const std::function<void()>& place);

}  // namespace ulvenor::boot
