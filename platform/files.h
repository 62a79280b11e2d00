// Small file operations that carry every durable write.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenor::boot {

inline constexpr std::uint64_t kStateFileLimit = 16ull << 20;       // install.json
inline constexpr std::uint64_t kProgressFileLimit = 1ull << 20;     // update-state.json
inline constexpr std::uint64_t kStoredManifestLimit = 64ull << 20;  // stored manifests

// Whole content of a file, at most `limit` bytes.
std::string readFile(const std::filesystem::path& path, std::uint64_t limit);
// path + ".tmp": where writeFileAtomic writes the new content before the rename.
std::filesystem::path temporaryPathFor(const std::filesystem::path& path);
// Readers see either the old or the new content: temporaryPathFor(path), flushed to disk, renamed over.
void writeFileAtomic(const std::filesystem::path& path, std::string_view bytes);
// writeFileAtomic, tried again every 10 ms for up to `patience` while the
// target cannot be replaced: on Windows a reader that holds it open blocks the
// rename for a moment. After the last failed try the temporary file is removed
// and that try's error raised.
void writeFileAtomicRetrying(const std::filesystem::path& path, std::string_view bytes,
                             std::chrono::milliseconds patience);
// Moves a file over another, replacing it (copy-and-delete allowed across
// volumes); raises the platform's filesystem error "rename" naming both paths.
void renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to);
void copyFile(const std::filesystem::path& source, const std::filesystem::path& destination);
// The cheapest whole-file copy the system offers (on Windows CopyFileW, which
// clones blocks where the volume can), replacing the destination, which is
// left writable. Not forced to the disk. False when the copy failed; a
// partial destination may then remain. Never throws.
bool copyWholeFile(const std::filesystem::path& source, const std::filesystem::path& destination) noexcept;
// Removes a file or a tree; never follows a symbolic link or junction out of it
// (the link itself is removed). Never throws; true when nothing is left.
bool removeTree(const std::filesystem::path& path) noexcept;
// Whether two paths name the same file system object (same volume and file
// id), not merely equal text. Errors count as different.
bool sameFile(const std::filesystem::path& first, const std::filesystem::path& second) noexcept;

// Creates a directory and its missing ancestors; raises the platform's
// filesystem error "create_directories". An empty path does nothing.
void createDirectories(const std::filesystem::path& directory);

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;
// A buffered stream opened through the native (wide on Windows) path; null on
// failure. Modes "r", "w" and "a", each with optional "+" and "b". Started
// processes do not inherit it; other processes may rename, replace or delete
// the file while it is open; in the "a" modes every write lands whole at the
// end of the file, also when another process appends to it meanwhile.
FilePtr openFile(const std::filesystem::path& path, const char* mode);

// Forces a written stream's data to the disk, below the C library's buffers.
// The stream must already be flushed; false when the system refuses.
bool flushToDisk(std::FILE* file);
// Forces the data of every file to the disk, several files at a time: a disk
// commits flushes that wait together in one go, where one after another each
// waits for its own. Any handle flushes a file's data, whoever wrote it.
// Throws Error "cannot write <path>" for a file that cannot be opened or
// flushed (the others may or may not be on the disk then).
void flushFilesToDisk(const std::vector<std::filesystem::path>& files);

}  // namespace ulvenor::boot
