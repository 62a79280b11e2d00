// Files: reading, durable writes, moves, copies, removal, access modes, and
// which object a path names.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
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
// volumes); throws SystemError "cannot move <from> to <to>: <words>".
void renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to);
void copyFile(const std::filesystem::path& source, const std::filesystem::path& destination);
// Removes a file or a tree; never follows a symbolic link or junction out of it
// (the link itself is removed). Never throws; true when nothing is left.
bool removeTree(const std::filesystem::path& path) noexcept;
// Whether two paths name the same file system object (same volume and file
// id), not merely equal text. Errors count as different.
bool sameFile(const std::filesystem::path& first, const std::filesystem::path& second) noexcept;

// Creates a directory and its missing ancestors; throws SystemError "cannot
// create the folder <path>: <words>". An empty path does nothing.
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

// The size of the regular file an open stream reads, asked of the open file
// itself rather than of its path; empty for a directory, device or pipe, or
// when the system does not answer.
std::optional<std::uint64_t> regularFileSize(std::FILE* file) noexcept;

// Positions a stream `offset` bytes from the start of its file, past 2 GiB
// too; false when the system refuses.
bool seekTo(std::FILE* file, std::uint64_t offset);

// Forces a written stream's data to the disk, below the C library's buffers.
// The stream must already be flushed; false when the system refuses.
bool flushToDisk(std::FILE* file);
// Forces the data of every file to the disk, several files at a time: a disk
// commits flushes that wait together in one go, where one after another each
// waits for its own. Any handle flushes a file's data, whoever wrote it.
// Throws Error "cannot write <path>" for a file that cannot be opened or
// flushed (the others may or may not be on the disk then).
void flushFilesToDisk(const std::vector<std::filesystem::path>& files);

// What a directory entry is, looked at without following links: a junction or
// symbolic link is a link here, never the directory it points at.
enum class EntryKind { Missing, File, Directory, Link, Other };
// The kind of the entry at `path`; errors read as Missing.
EntryKind entryKind(const std::filesystem::path& path) noexcept;

// Moves from onto to in one step, replacing a file there; never by copying,
// so a program running from either keeps its image under the new name. With
// writeThrough the move has reached the disk when this returns. Throws
// SystemError as renameReplacing does.
void moveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to, bool writeThrough);

// Any execute bit set (always false on Windows, where only the name counts).
bool hasExecutableMode(std::filesystem::perms permissions);

// Creates `path` (which must not exist) readable and writable by its owner only
// and writes `bytes` to it; throws Error otherwise.
void writeOwnerOnlyFile(const std::filesystem::path& path, const std::string& bytes);

// Creates `path` (which must not exist, not even as a link) with mode 0644 and
// writes `bytes` to it; throws Error otherwise. Windows gives it the folder's
// inherited access list.
void writePublicFile(const std::filesystem::path& path, const std::string& bytes);

// Whether the file's mode lets its group or other users read it. Always false
// on Windows, where access lists decide and are not inspected here.
bool isReadableByOthers(const std::filesystem::path& path);

// Which file system object a path names (volume and file id), so that a file
// found once can be opened later only while it is still that object: in
// between, someone may have swapped it for another file or for a link.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::array<unsigned char, 16> id{};  // the inode number or NTFS file id, zero-padded
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the object at `path` itself: a final symbolic link or
// junction is not followed. Empty when it cannot be looked at.
std::optional<FileIdentity> identityOf(const std::filesystem::path& path) noexcept;

// Opens `path` for reading ("rb") without following a final symbolic link
// or junction, and stores the identity of what was opened in `opened`, for
// the caller to compare. Null when it cannot be opened; a link opens as
// itself or not at all, never as the file it points at.
FilePtr openUnfollowed(const std::filesystem::path& path, FileIdentity& opened);

}  // namespace ulvenor::boot
